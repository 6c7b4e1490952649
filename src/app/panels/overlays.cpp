/*
 * Lays pills and buttons over the preview picture and measures their texts first so that
 * neighbours don't collide. `preview_overlays` runs once per frame: it turns the status into plain
 * values (`LiveState`, `LatencyBadge`, the chip's text), settles who gets the room along each
 * edge, then paints. At the bottom the fit chip keeps its size and the stream details give way; at
 * the top `top_row` decides between the live state and the badge. The widths computed for fitting
 * repeat the margins used in painting, so the two must be changed together.
 */
#include "app/panels/overlays.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/focus_order.h"
#include "app/icons.h"
#include "app/paint.h"
#include "app/panels/dropdown.h"
#include "app/panels/health_popup.h"
#include "app/ui_probe.h"
#include "media/recorder.h"

namespace glimmerframe {

namespace {

constexpr float kInset = 12;
constexpr float kChipHeight = 30;
constexpr float kOverlayGap = 8;  // kept between two overlays along one edge
// The last bar starts at 22 and is 3 wide, so it ends at 25; the 12-point right margin makes 37.
constexpr float kBarsOnlyBadge = 37;  // the signal bars with the badge's margins, no text
constexpr Color32 kPillFill{0, 0, 0, 153};
constexpr Color32 kPillHover{0, 0, 0, 200};
constexpr Color32 kUnlitBar{255, 255, 255, 60};  // white at alpha 60 (ImGui blends straight alpha)

// Says which corner of the pill the `at` point is; the pill grows down from a top corner and up
// from a bottom one.
enum class Anchor { TopLeft, BottomLeft };

// One text on a dark, fully rounded pill.
void overlay_pill(ImDrawList* painter, Anchor anchor, ImVec2 at, std::optional<Color32> dot, const std::string& text,
                  Face face, float size) {
    const ImVec2 ts = text_size(text, face, size);
    // 10 points of margin on each side, and 14 more when a dot precedes the text, which then
    // starts at 24 instead of 10. `top_row` and `stream_details` count on these sums.
    const float w = ts.x + 20 + (dot ? 14 : 0), h = ts.y + 10;
    const ImVec2 min(at.x, anchor == Anchor::TopLeft ? at.y : at.y - h);
    const Rect r{min, ImVec2(min.x + w, min.y + h)};
    // ImGui limits the radius to what the rectangle allows, so 255 simply means fully round ends.
    painter->AddRectFilled(r.min, r.max, col(kPillFill), 255.0f);
    const float cy = r.center().y;
    if (dot) painter->AddCircleFilled(ImVec2(r.min.x + 14, cy), 3.5f, col(*dot));
    paint_text(painter, ImVec2(r.min.x + (dot ? 24 : 10), std::floor(cy - ts.y * 0.5f)), text, face, size,
               palette::text_light);
    probe_report(ProbedWidget{"overlay_pill", WidgetKind::Label, text, {}, {}, true, r});
}

struct Hit {
    ImGuiID id;
    bool hovered = false;
    bool clicked = false;
};

// A clickable rectangle over the picture, with the hand cursor.
Hit overlay_button(const Rect& r, const char* id_text, const std::string& label, const std::string& tooltip) {
    Hit hit{ImGui::GetID(id_text)};
    const ImRect bb(r.min, r.max);
    // When the item isn't added, `hovered` and `clicked` keep their false defaults and the rest
    // runs as for an idle button.
    if (add_control_item(bb, hit.id)) {
        bool held = false;
        hit.clicked = ImGui::ButtonBehavior(bb, hit.id, &hit.hovered, &held);
    }
    hand_cursor_if(hit.hovered);
    if (hit.hovered) hover_tooltip(tooltip);
    probe_report(ProbedWidget{"overlay_button", WidgetKind::Button, label, {}, {}, true, r, hit.id, tooltip});
    return hit;
}

// None both without a recorder and while no recording runs; otherwise the time since the start the
// recorder reports.
std::optional<std::chrono::steady_clock::duration> recording_for(App& app) {
    if (!app.engine_handle.recorder) return std::nullopt;
    const auto running = recording_status(*app.engine_handle.recorder);
    if (!running) return std::nullopt;
    return std::chrono::steady_clock::now() - running->second;
}

Rect fit_chip_rect(const Rect& box, const std::string& text) {
    // The 38 is 10 left of the text, 6 between text and chevron, 12 for the chevron and 10 at the
    // right end.
    const float w = text_size(text, Face::Regular, 13).x + 38;
    return Rect{ImVec2(box.max.x - kInset - w, box.max.y - kInset - kChipHeight),
                ImVec2(box.max.x - kInset, box.max.y - kInset)};
}

// The stream details at the bottom left, shortened where they would reach
// the fit chip, and left out when nothing of them fits.
void stream_details(ImDrawList* painter, const Rect& box, const State& state, const Rect& chip) {
    const float left = box.min.x + kInset;
    // The last 20 are the pill's own side margins. In a box 400 wide with a chip 110 wide, the
    // chip starts at 278, so the text gets 278 - 8 - 12 - 20 = 238.
    const float room = chip.min.x - kOverlayGap - left - 20;
    const std::string text = fitted_text(stream_details_text(state), Face::Regular, 13, room);
    if (text == "…") return;  // anything else fitted_text gives fits
    overlay_pill(painter, Anchor::BottomLeft, ImVec2(left, box.max.y - kInset), std::nullopt, text, Face::Regular, 13);
}

void fit_chip(ImDrawList* painter, const Rect& r, const std::string& text, App& app) {
    const ImVec2 ts = text_size(text, Face::Regular, 13);
    // The button comes before the fill because its hover state picks the fill colour; text and
    // chevron are painted over that fill.
    const Hit hit = overlay_button(r, "##fit_chip", text, "Preview fit: " + text);
    painter->AddRectFilled(r.min, r.max, col(hit.hovered ? kPillHover : kPillFill), 255.0f);
    const float cy = r.center().y;
    paint_text(painter, ImVec2(r.min.x + 10, std::floor(cy - ts.y * 0.5f)), text, Face::Regular, 13,
               palette::text_light);
    paint_icon(painter, Rect{ImVec2(r.max.x - 16 - 6, cy - 6), ImVec2(r.max.x - 16 + 6, cy + 6)}, Icon::ChevronDown,
               palette::text_light);
    anchored_dropdown("##fit_menu", hit.id, hit.clicked, r, ImVec2(r.max.x, r.min.y - 6), ImVec2(1, 1),
                      DropdownLook{0, 250, 8}, DropdownCloses::OnAnyClick, [&] { preview_fit_menu(app.preview_fit); });
}

enum class BadgeLook { Whole, BarsOnly, Hidden };

// The text starts 32 points in, after the bars, and has 12 after it, hence 44. A hidden badge
// takes no width, and `top_row` then counts no gap for it either.
float badge_width(const LatencyBadge& badge, BadgeLook look) {
    if (look == BadgeLook::Hidden) return 0;
    return look == BadgeLook::BarsOnly ? kBarsOnlyBadge : text_size(badge.text, Face::Semibold, 13).x + 44;
}

struct TopRow {
    std::string live;  // the live-state pill's text; empty when it is left out
    BadgeLook badge = BadgeLook::Whole;
};

// The top row gives way as the bottom row does: the live state (lower
// priority) is shortened or left out beside the badge; but a running
// recording's time stays whole, so then the badge drops its text and at
// last is left out.
TopRow top_row(float box_width, const LiveState& live, const LatencyBadge& badge) {
    const float room = box_width - 2 * kInset;
    // 34 is `overlay_pill`'s 20 of margins plus 14 for the dot, which the top row's pill has in
    // each state.
    auto pill = [](const std::string& text) { return text_size(text, Face::Semibold, 12).x + 34; };
    auto fits = [&](const std::string& text, BadgeLook look) {
        const float b = badge_width(badge, look);
        return pill(text) + (b > 0 ? kOverlayGap + b : 0) <= room;
    };
    if (fits(live.text, BadgeLook::Whole)) return {live.text, BadgeLook::Whole};
    // What is left for the word once the whole badge, the gap, the pill's margins and the
    // recording time have their share. With 276 of room, a badge of 84 and a time of 75, that is
    // 276 - 84 - 8 - 34 - 75 = 75.
    const float word_room = room - badge_width(badge, BadgeLook::Whole) - kOverlayGap - 34 -
                            (live.recording.empty() ? 0 : text_size(" · " + live.recording, Face::Semibold, 12).x);
    const std::string word = fitted_text(live.word, Face::Semibold, 12, word_room);
    // A lone "…" means that not even a shortened word fits; anything else is used, with the
    // recording time after it uncut.
    if (word != "…") return {live.recording.empty() ? word : word + " · " + live.recording, BadgeLook::Whole};
    // With no recording to protect, the pill goes and the badge keeps its text.
    if (live.recording.empty()) return {"", BadgeLook::Whole};
    // The word is dropped by now. The time is tried beside the full badge, then beside the bars
    // alone; if neither fits, the badge makes way.
    for (const BadgeLook look : {BadgeLook::Whole, BadgeLook::BarsOnly})
        if (fits(live.recording, look)) return {live.recording, look};
    return {live.recording, BadgeLook::Hidden};
}

void quality_badge(ImDrawList* painter, const Rect& box, const LatencyBadge& badge, BadgeLook look, App& app,
                   const EngineStatus& status) {
    // A hidden badge submits neither its button nor the health popup in this frame.
    if (look == BadgeLook::Hidden) return;
    const ImVec2 ts = text_size(badge.text, Face::Semibold, 13);
    const Rect r{ImVec2(box.max.x - kInset - badge_width(badge, look), box.min.y + kInset),
                 ImVec2(box.max.x - kInset, box.min.y + kInset + kChipHeight)};
    const Hit hit = overlay_button(r, "##quality_badge", badge.text,
                                   fmt::format("Connection stats: latency {}, {}", badge.text, badge.quality));
    painter->AddRectFilled(r.min, r.max, col(hit.hovered ? kPillHover : kPillFill), 255.0f);
    // The bars stand on a common base 6 below the middle, which centres the tallest one, 12 high,
    // in the chip.
    const float cy = r.center().y, base = cy + 6;
    const float lefts[3] = {12, 17, 22}, heights[3] = {4, 8, 12};
    for (int i = 0; i < 3; ++i)
        painter->AddRectFilled(ImVec2(r.min.x + lefts[i], base - heights[i]), ImVec2(r.min.x + lefts[i] + 3, base),
                               col(badge.bars[i]), 1.0f);
    if (look == BadgeLook::Whole)
        paint_text(painter, ImVec2(r.min.x + 32, std::floor(cy - ts.y * 0.5f)), badge.text, Face::Semibold, 13,
                   palette::text_light);
    anchored_dropdown("##connection_health", hit.id, hit.clicked, r, ImVec2(r.max.x, r.max.y + 6), ImVec2(1, 0),
                      DropdownLook{320, 0, 14}, DropdownCloses::OnOutsideClick,
                      [&] { connection_health_popup(app, status); });
}

}  // namespace

std::string codec_label(const std::string& codec) {
    if (codec == "h264") return "H.264";
    std::string out = codec;
    // The explicit a to z range doesn't depend on the locale and leaves other bytes, such as UTF-8
    // ones, untouched: "hevc" becomes "HEVC".
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string stream_details_text(const State& state) {
    // The bitrate is divided by a million and rounded to a whole number, so 12,400,000 shows as
    // "12 Mbps".
    return fmt::format("{}×{} · {} fps · {} · {:.0f} Mbps", state.width, state.height, state.fps,
                       codec_label(state.codec), static_cast<double>(state.bitrate) / 1'000'000.0);
}

// The dot is red when the camera is live or a recording runs, and muted otherwise. Word and
// recording are also returned apart so that `top_row` can shorten one and keep the other.
LiveState live_state(const VirtualCameraStatus& camera, std::optional<std::chrono::steady_clock::duration> recording_for) {
    const bool live = std::holds_alternative<VirtualCameraStatus::Running>(camera.value);
    std::string word = live ? "LIVE" : "PREVIEW ONLY";
    if (!recording_for) return {word, live ? palette::error_red : palette::text_muted, word, ""};
    // A negative duration counts as zero, so the text never shows a minus sign.
    const auto seconds = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(*recording_for).count(), 0);
    // Minutes aren't carried into hours: 3725 seconds read "REC 62:05".
    std::string recording = fmt::format("REC {:02}:{:02}", seconds / 60, seconds % 60);
    return {word + " · " + recording, palette::error_red, word, recording};
}

// The words come from the fit in effect; the user's choice only decides the "Auto · " prefix.
std::string fit_chip_text(PreviewFit chosen, ResolvedFit resolved) {
    const char* text = resolved == ResolvedFit::FitWidth ? "Fit width" : "Fit height";
    return chosen == PreviewFit::Auto ? std::string("Auto · ") + text : std::string(text);
}

// Below 30 ms three bars are lit in green, from 30 to 80 inclusive two in amber, above that one in
// red. The limits apply to the unrounded value, so 29.6 reads "30 ms" and still counts as good.
LatencyBadge latency_badge(std::optional<double> latency_ms) {
    if (!latency_ms) return {"— ms", "not measured yet", {kUnlitBar, kUnlitBar, kUnlitBar}};
    const double v = *latency_ms;
    const char* word = v < 30 ? "good" : v <= 80 ? "fair" : "poor";
    const Color32 q = v < 30 ? palette::ok_green : v <= 80 ? palette::warn_amber : palette::error_red;
    return {fmt::format("{:.0f} ms", v), word,
            {q, v <= 80 ? q : kUnlitBar, v < 30 ? palette::ok_green : kUnlitBar}};
}

void preview_fit_menu(PreviewFit& fit) {
    struct Entry {
        const char* text;
        PreviewFit value;
    };
    static constexpr Entry kEntries[] = {{"Auto: height for portrait and front camera", PreviewFit::Auto},
                                         {"Fit to width", PreviewFit::FitWidth},
                                         {"Fit to height", PreviewFit::FitHeight}};
    for (const Entry& e : kEntries) {
        // Taken before a click can change `fit`, so the probe reports the choice this frame was
        // drawn with.
        const bool selected = fit == e.value;
        if (menu_entry(e.text, selected)) fit = e.value;
        // These calls refer to the last ImGui item, so they must follow the entry directly.
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        probe_report(ProbedWidget{"preview_fit_menu", WidgetKind::RadioButton, e.text, {}, selected, true,
                                  Rect{min, max}, ImGui::GetItemID()});
    }
}

void preview_overlays(ImDrawList* painter, const Rect& box, ResolvedFit fit, App& app, const EngineStatus& status) {
    const std::string chip_text = fit_chip_text(app.preview_fit, fit);
    // The chip is measured before anything is painted, because its left edge limits the stream
    // details.
    const Rect chip = fit_chip_rect(box, chip_text);
    if (status.phone && status.phone->state) stream_details(painter, box, *status.phone->state, chip);
    const LiveState live = live_state(status.camera_status, recording_for(app));
    // Without a phone the latency is none, so the badge stays, with "— ms" and three unlit bars.
    const LatencyBadge badge = latency_badge(status.phone ? status.phone->round_trip_ms : std::nullopt);
    const TopRow top = top_row(box.width(), live, badge);
    if (!top.live.empty())
        overlay_pill(painter, Anchor::TopLeft, ImVec2(box.min.x + kInset, box.min.y + kInset), live.dot, top.live,
                     Face::Semibold, 12);
    fit_chip(painter, chip, chip_text, app);
    quality_badge(painter, box, badge, top.badge, app, status);
}

}  // namespace glimmerframe
