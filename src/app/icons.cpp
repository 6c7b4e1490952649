/*
 * Draws each icon as strokes and fills whose coordinates lie on a 24 by 24 grid. paint_icon builds
 * a Grid from the target rectangle, picks one stroke width and one colour, and sends each shape
 * through the small helpers above it. The helpers turn grid points into screen points and add them
 * to the caller's draw list, so later shapes cover earlier ones. Stroke widths and radii given to
 * the helpers are already in screen points and must be scaled by the caller.
 */
#include "app/icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace glimmerframe {

namespace {

// Maps grid units to screen points. In a rectangle 48 points wide, s is 2, so grid point (12, 12)
// lands 24 points right of and below the origin.
struct Grid {
    ImVec2 origin;
    float s;  // points per grid unit
    ImVec2 at(float x, float y) const { return ImVec2(origin.x + x * s, origin.y + y * s); }
};

// A zero-length vector stays zero instead of dividing by zero. In stroke_path a repeated point
// then gives a dot product of 0, and the point is kept as it is.
ImVec2 unit(ImVec2 v) {
    const float len = std::sqrt(v.x * v.x + v.y * v.y);
    return len > 0 ? ImVec2(v.x / len, v.y / len) : ImVec2(0, 0);
}

// ImGui joins thick polylines with unlimited miters; the Bolt's sharp tips
// would then reach out of the icon's square. Corners turning by more than
// 120 degrees are cut into two gentler joins (a bevel).
void stroke_path(ImDrawList* dl, const std::vector<ImVec2>& pts, bool closed, ImU32 colour, float width) {
    const std::size_t n = pts.size();
    std::vector<ImVec2> out;
    out.reserve(n * 2);
    const float cut = width * 0.05f;
    for (std::size_t i = 0; i < n; ++i) {
        // The two ends of an open path have no corner to cut. In a closed path the modulo below
        // joins the last point to the first.
        const bool end = !closed && (i == 0 || i + 1 == n);
        if (!end) {
            const ImVec2 prev = pts[(i + n - 1) % n], next = pts[(i + 1) % n];
            const ImVec2 din = unit(ImVec2(pts[i].x - prev.x, pts[i].y - prev.y));
            const ImVec2 dout = unit(ImVec2(next.x - pts[i].x, next.y - pts[i].y));
            // The dot product of two unit directions is the cosine of the turn, and -0.5 is the
            // cosine of 120 degrees. At the Bolt's tip (13, 2) the path arrives along about (0.12,
            // -0.99) and leaves along (-0.64, 0.77). That gives about -0.84, so the tip is
            // replaced by two points, one just before it and one just after.
            if (din.x * dout.x + din.y * dout.y < -0.5f) {
                out.emplace_back(pts[i].x - din.x * cut, pts[i].y - din.y * cut);
                out.emplace_back(pts[i].x + dout.x * cut, pts[i].y + dout.y * cut);
                continue;
            }
        }
        out.push_back(pts[i]);
    }
    dl->AddPolyline(out.data(), static_cast<int>(out.size()), colour,
                    closed ? ImDrawFlags_Closed : ImDrawFlags_None, width);
}

// ImGui's AddLine shifts by half a point for pixel centres; icon strokes
// stay centred on their grid path.
void line(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 c, float w) {
    dl->PathLineTo(a);
    dl->PathLineTo(b);
    dl->PathStroke(c, ImDrawFlags_None, w);
}

// ImGui's AddCircle draws at radius - 0.5 for pixel centres; icons keep the
// path exactly on their grid.
void circle_outline(ImDrawList* dl, ImVec2 centre, float radius, ImU32 c, float w) {
    const int n = dl->_CalcCircleAutoSegmentCount(radius);
    // The arc stops one step short of the full turn because the closed stroke draws the last
    // segment. With n = 12 it yields 12 points from 0 to 330 degrees, and no point is doubled at
    // the seam.
    dl->PathArcTo(centre, radius, 0.0f, 2.0f * static_cast<float>(M_PI) * (n - 1) / n, n - 1);
    dl->PathStroke(c, ImDrawFlags_Closed, w);
}

// Converts grid coordinates to screen points in the order given, which is the order in which
// stroke_path joins them.
std::vector<ImVec2> points(const Grid& g, std::initializer_list<std::array<float, 2>> xy) {
    std::vector<ImVec2> out;
    for (const auto& p : xy) out.push_back(g.at(p[0], p[1]));
    return out;
}

void mic(ImDrawList* dl, const Grid& g, ImU32 c, float w) {
    // The body is 6 units wide, so a radius of about 3 units makes both ends half circles.
    const float radius = std::clamp(std::round(3.0f * g.s), 0.0f, 255.0f);
    dl->PathRect(g.at(9, 3), g.at(15, 14), radius);
    dl->PathStroke(c, ImDrawFlags_Closed, w);
    std::vector<ImVec2> arc;
    for (int i = 0; i <= 12; ++i) {
        // Screen y grows downwards, so a positive sine lies below the centre. The arc runs from
        // (5.5, 11) through (12, 17.5) to (18.5, 11), and the stem below starts at that lowest
        // point.
        const float a = static_cast<float>(M_PI) * (1.0f - i / 12.0f);  // 180 deg down to 0 through 90
        arc.push_back(g.at(12 + 6.5f * std::cos(a), 11 + 6.5f * std::sin(a)));
    }
    stroke_path(dl, arc, false, c, w);
    line(dl, g.at(12, 17.5f), g.at(12, 21), c, w);
}

}  // namespace

// The floor takes over below a width of 16 points: 24 gives 1.8, 16 gives 1.2, and 12 would give
// 0.9 but stays at 1.2.
float icon_stroke_width(float rect_width) { return std::max(1.8f * rect_width / 24.0f, 1.2f); }

void paint_icon(ImDrawList* dl, const Rect& rect, Icon icon, Color32 colour) {
    const Grid g{rect.min, rect.width() / 24.0f};
    const float w = icon_stroke_width(rect.width());
    const ImU32 c = colour.u32();
    switch (icon) {
    case Icon::Gear:
        for (int i = 0; i < 8; ++i) {
            // Eight teeth, 45 degrees apart, reach from the outer ring at radius 7 out to 10. They
            // are 3 units thick whatever the stroke width is.
            const float a = static_cast<float>(M_PI) / 4.0f * i;
            line(dl, g.at(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                        g.at(12 + 10 * std::cos(a), 12 + 10 * std::sin(a)), c, 3.0f * g.s);
        }
        circle_outline(dl, g.at(12, 12), 7 * g.s, c, w);
        circle_outline(dl, g.at(12, 12), 3 * g.s, c, w);
        break;
    case Icon::ChevronDown:
        stroke_path(dl, points(g, {{6, 9}, {12, 15}, {18, 9}}), false, c, w);
        break;
    case Icon::Mirror: {
        stroke_path(dl, points(g, {{9, 6}, {9, 18}, {3, 12}}), true, c, w);
        const auto right = points(g, {{15, 6}, {21, 12}, {15, 18}});
        dl->AddTriangleFilled(right[0], right[1], right[2], c);
        // The filled half is stroked as well, so that it reaches as far out as the outlined half.
        stroke_path(dl, right, true, c, w);
        // Three dashes of 3.5 units start 6 units apart, which leaves gaps of 2.5.
        for (float y : {3.0f, 9.0f, 15.0f}) line(dl, g.at(12, y), g.at(12, y + 3.5f), c, w);
        break;
    }
    case Icon::Bolt:
        stroke_path(dl, points(g, {{13, 2}, {3, 14}, {12, 14}, {11, 22}, {21, 10}, {12, 10}}), true, c, w);
        break;
    case Icon::Dot:
        dl->AddCircleFilled(g.at(12, 12), 6 * g.s, c);
        break;
    case Icon::Photo:
        stroke_path(dl,
                    points(g, {{3, 8}, {7.5f, 8}, {9, 5}, {15, 5}, {16.5f, 8}, {21, 8}, {21, 19}, {3, 19}}),
                    true, c, w);
        circle_outline(dl, g.at(12, 13), 3.5f * g.s, c, w);
        break;
    case Icon::Play:
        dl->AddTriangleFilled(g.at(7, 5), g.at(19, 12), g.at(7, 19), c);
        break;
    case Icon::Plus:
        line(dl, g.at(12, 5), g.at(12, 19), c, w);
        line(dl, g.at(5, 12), g.at(19, 12), c, w);
        break;
    case Icon::Mic:
        mic(dl, g, c, w);
        break;
    case Icon::MicOff:
        mic(dl, g, c, w);
        line(dl, g.at(4, 3), g.at(20, 21), c, w);
        break;
    }
}

}  // namespace glimmerframe
