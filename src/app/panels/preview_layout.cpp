/*
 * Turns the engine's status and the panel's size into the numbers and texts the preview panel
 * draws with; nothing here draws or keeps state between calls. The panel first takes lens_room and
 * strip_room off its height, and what is left goes to preview_box together with the resolved fit.
 * picture_rect then places the picture in that box, or waiting_screen supplies the texts when
 * there is no picture to show. The lens functions decide what the row below the box offers and
 * whether its labels fit.
 */
#include "app/panels/preview_layout.h"

#include <algorithm>
#include <cmath>

namespace glimmerframe {

namespace {

constexpr float kStripMargins = 28;  // the strip frame's inner margins, both sides
// Compared after the margins are taken off, so the wide form starts at a panel width of 1028.
constexpr float kWideStripWidth = 1000;

}  // namespace

double output_aspect(const Settings& settings) {
    return static_cast<double>(settings.width) / static_cast<double>(std::max<std::uint32_t>(settings.height, 1));
}

std::optional<double> stream_aspect(const std::optional<StreamFormat>& format) {
    if (!format) return std::nullopt;
    // A quarter turn swaps the sides: 1920 by 1080 at rotation 90 gives 1080 / 1920 = 0.5625, a
    // portrait picture.
    double w = format->width, h = format->height;
    if (format->rotation % 180 == 90) std::swap(w, h);
    return w / std::max(h, 1.0);
}

float strip_room(float panel_width) {
    const float r = panel_width - kStripMargins;
    const bool wide = r >= kWideStripWidth;
    // The wide form works with half the room left after 24. A panel 628 wide has r = 600, so t =
    // 376 / 6 = 62.67, th = max(39, 40) = 40 and the result is 40 + 172 + 12 = 224.
    const float t = wide ? std::clamp(((r - 24) / 2 - 224) / 6, 44.0f, 112.0f) : std::clamp((r - 224) / 6, 44.0f, 112.0f);
    const float th = std::max(std::round(std::floor(t) / 1.6f), 40.0f);
    const float strip = wide ? std::max(th + 48, 82.0f) + 28 : th + 172;
    return strip + 12;
}

// The 60 points are the lens row's height of 48 and the 12 above it; lens_row_under uses the same
// numbers.
float lens_room(const EngineStatus& status) { return status.phone && status.phone->state ? 60.0f : 0.0f; }

ResolvedFit resolve_fit(PreviewFit fit, const EngineStatus& status) {
    if (fit == PreviewFit::FitWidth) return ResolvedFit::FitWidth;
    if (fit == PreviewFit::FitHeight) return ResolvedFit::FitHeight;
    // The camera's position is asked before the stream's shape, so a front camera fills the height
    // even with a landscape stream.
    if (status.phone && status.phone->state) {
        const auto& cameras = status.phone->capabilities.cameras;
        const std::string& current = status.phone->state->camera;
        const bool front = std::any_of(cameras.begin(), cameras.end(), [&](const Camera& c) {
            return c.id == current && c.position == "front";
        });
        if (front) return ResolvedFit::FitHeight;
    }
    const auto s = status.phone ? stream_aspect(status.phone->stream_format) : std::nullopt;
    // A square stream, exactly 1, still fits the width.
    if (s && *s < 1) return ResolvedFit::FitHeight;
    return ResolvedFit::FitWidth;
}

bool video_arrived(const EngineStatus& status) { return status.phone && status.phone->frames_decoded != 0; }

Rect preview_box(ImVec2 origin, float width, float preview_height, double output_aspect, bool fill) {
    float bw, bh;
    const float a = static_cast<float>(output_aspect);
    if (fill) {
        bw = width;
        bh = preview_height;
    } else if (preview_height < width / a) {
        // Too low for the full width, the box keeps the height and narrows: 800 by 300 at aspect 2
        // becomes 600 by 300, starting 100 points in.
        bh = preview_height;
        bw = preview_height * a;
    } else {
        bw = width;
        bh = width / a;
    }
    const float x0 = origin.x + (width - bw) * 0.5f;
    return Rect{ImVec2(x0, origin.y), ImVec2(x0 + bw, origin.y + bh)};
}

PictureRect picture_rect(const Rect& box, bool fill, double output_aspect, std::optional<double> stream_aspect) {
    if (!fill) return PictureRect{box};
    const double a = output_aspect;
    const double r = stream_aspect.value_or(a);
    PictureRect out;
    // The crop takes the stream's centred part out of a texture shaped like the output. With a = 2
    // and r = 1 it shows u from 0.25 to 0.75; equal aspects show the whole texture.
    if (a > r) {
        out.uv0 = ImVec2(static_cast<float>(0.5 - r / (2 * a)), 0);
        out.uv1 = ImVec2(static_cast<float>(0.5 + r / (2 * a)), 1);
    } else {
        out.uv0 = ImVec2(0, static_cast<float>(0.5 - a / (2 * r)));
        out.uv1 = ImVec2(1, static_cast<float>(0.5 + a / (2 * r)));
    }
    const double bw = box.width(), bh = box.height();
    // The largest rectangle of the stream's aspect that fits the box: r = 0.5 in 800 by 400 gives
    // 200 by 400.
    const double w = std::min(bw, r * bh);
    const double h = bw < r * bh ? bw / r : bh;
    const ImVec2 c = box.center();
    out.rect = Rect{ImVec2(static_cast<float>(c.x - w / 2), static_cast<float>(c.y - h / 2)),
                    ImVec2(static_cast<float>(c.x + w / 2), static_cast<float>(c.y + h / 2))};
    // Corners are rounded only where the picture reaches the box's sides, within one point.
    out.rounding = std::abs(w - bw) < 1 ? 14.0f : 0.0f;
    return out;
}

WaitingScreen waiting_screen(const EngineStatus& status) {
    // The order matters: a session wins over a connection attempt, and that over the list of found
    // phones.
    if (status.phone) return {"Starting video…", "The first picture is on its way.", false};
    if (status.connecting_to)
        return {"Connecting to " + *status.connecting_to + "…", "This takes a second or two.", false};
    if (status.phones.empty())
        return {"Waiting for your phone",
                "Open Glimmer Frame on your phone. Both devices need to be on the same Wi-Fi.", true};
    return {"Choose a phone", "Pick your phone from the menu at the top to start.", true};
}

float pulse_opacity(std::chrono::duration<double> since_start) {
    // The same value the wave has at 0, so the dot does not jump when the start is reached.
    if (since_start.count() < 0) return 0.45f;
    const double t = since_start.count();
    return static_cast<float>(std::clamp((std::sin(2.4 * t) * 0.5 + 0.5) * 0.9, 0.15, 0.9));
}

Color32 pulse_colour(float opacity) {
    auto channel = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
    return Color32{palette::accent.r, palette::accent.g, palette::accent.b, channel(opacity * 255.0)};
}

std::optional<LensRow> lens_row(const EngineStatus& status) {
    if (!status.phone || !status.phone->state) return std::nullopt;
    const auto& cameras = status.phone->capabilities.cameras;
    const auto current = std::find_if(cameras.begin(), cameras.end(),
                                      [&](const Camera& c) { return c.id == status.phone->state->camera; });
    // lens_room does not make this check, so the room stays reserved although no row is drawn.
    if (current == cameras.end()) return std::nullopt;
    LensRow row;
    for (const auto& c : cameras) row.names.push_back(c.name);
    row.current = static_cast<std::size_t>(current - cameras.begin());
    row.light = std::find(current->features.begin(), current->features.end(), "torch") != current->features.end();
    row.microphone = status.phone->capabilities.audio.has_value() && !status.microphone_error;
    return row;
}

bool lens_labels_fit(float row_width, const LensRow& row, float names_width) {
    // Must count the chips as lens_row_under does. Three chips and names of 200 need 336 + 8 + 200
    // + 24 = 568.
    const float chips = 1.0f + (row.light ? 1.0f : 0.0f) + (row.microphone ? 1.0f : 0.0f);
    return row_width >= chips * 112 + 8 + names_width + 24;
}

bool microphone_blocked(const EngineStatus& status) {
    return status.phone && status.phone->capabilities.audio && status.phone->state &&
           status.phone->state->mic_permission == "denied";
}

}  // namespace glimmerframe
