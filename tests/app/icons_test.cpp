// Every icon stays in its square and keeps the stroke-width rule.
#include "app/icons.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::UiHarness;

// The vertices one paint_icon call adds to the window's draw list.
std::vector<ImDrawVert> paint(UiHarness& ui, Rect rect, Icon icon) {
    std::vector<ImDrawVert> out;
    ui.show([&] {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int before = dl->VtxBuffer.Size;
        paint_icon(dl, rect, icon, palette::text_light);
        out.assign(dl->VtxBuffer.Data + before, dl->VtxBuffer.Data + dl->VtxBuffer.Size);
    });
    ui.frame();
    return out;
}

UiHarness& harness() {
    static UiHarness* ui = [] {
        auto* h = new UiHarness();
        // Geometry strokes only, so the vertices show where the paint goes.
        ImGui::GetStyle().AntiAliasedLinesUseTex = false;
        return h;
    }();
    return *ui;
}

TEST(Icons, EveryIconStaysInsideItsSquare) {
    // Anti-aliasing fades out half a point past a shape's edge.
    constexpr float kFringe = 0.5f + 1e-3f;
    for (float width : {10.0f, 15.0f, 18.0f, 24.0f, 40.0f, 64.0f}) {
        for (int i = 0; i < kIconCount; ++i) {
            const Icon icon = static_cast<Icon>(i);
            // Taller than wide: the icon is scaled by the width and anchored at the top.
            const Rect rect{ImVec2(100.25f, 50.5f), ImVec2(100.25f + width, 50.5f + width * 3)};
            const auto verts = paint(harness(), rect, icon);
            ASSERT_FALSE(verts.empty()) << "icon " << i;
            for (const auto& v : verts) {
                ASSERT_GE(v.pos.x, rect.min.x - kFringe) << "icon " << i << " width " << width;
                ASSERT_LE(v.pos.x, rect.min.x + width + kFringe) << "icon " << i << " width " << width;
                ASSERT_GE(v.pos.y, rect.min.y - kFringe) << "icon " << i << " width " << width;
                ASSERT_LE(v.pos.y, rect.min.y + width + kFringe) << "icon " << i << " width " << width;
            }
        }
    }
}

TEST(Icons, StrokeWidthFollowsTheGridWithAFloor) {
    struct Case {
        float width, stroke;
    } cases[] = {{24, 1.8f}, {40, 3.0f}, {18, 1.35f}, {16, 1.2f}, {15, 1.2f}, {10, 1.2f}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(icon_stroke_width(c.width), c.stroke) << c.width;
        // Measured on the Plus icon's upper arm: the opaque core of an
        // anti-aliased stroke is its width less one point of fringe.
        const Rect rect{ImVec2(200, 100), ImVec2(200 + c.width, 100 + c.width)};
        const float s = c.width / 24;
        float lo = 1e9f, hi = -1e9f;
        for (const auto& v : paint(harness(), rect, Icon::Plus)) {
            if ((v.col >> IM_COL32_A_SHIFT) != 0xFF || v.pos.y > rect.min.y + 9 * s) continue;
            lo = std::min(lo, v.pos.x);
            hi = std::max(hi, v.pos.x);
        }
        ASSERT_LT(lo, hi) << c.width;
        EXPECT_NEAR(hi - lo + 1.0f, c.stroke, 1e-3) << c.width;
        EXPECT_NEAR((hi + lo) / 2, rect.min.x + 12 * s, 1e-3) << c.width;
    }
}

}  // namespace
}  // namespace glimmerframe
