/*
 * Turns an EngineStatus into the contents of the top bar and the status bar. Plain functions such
 * as phone_pill and camera_status_text pick the words and colours, and the drawing functions
 * measure, place and paint them. In the top bar phone_menu_button runs the whole sequence: it
 * takes the pill's clicks, draws the title row with its buttons, paints the pill over that row and
 * then hands the click to the drop-down. The status bar puts the phone's texts on the left and the
 * camera's line on the right. Nothing is remembered here between frames; lasting changes go into
 * App.
 */
#include "app/bars.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/focus_order.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/panels/dropdown.h"
#include "app/panels/phones_panel.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "records/folders.h"

namespace glimmerframe {
namespace {

// Horizontal gap between the status bar's items, pushed over ImGui's own item spacing while that
// bar is drawn.
constexpr float kStatusSpacing = 18;
constexpr Color32 kPillFill{24, 24, 26};

// Carries the pill's geometry and pointer state from the hit test to the painting, which happen on
// either side of the title row. The rectangle is in screen coordinates, and both flags stay false
// when the pill is clipped.
struct PillHit {
    Rect rect;
    ImGuiID id = 0;
    bool hovered = false;
    bool clicked = false;
};

// The pill's place (centred in the bar's content area) and its clicks; taken
// before the brand row so the pill wins the pointer where they overlap.
PillHit phone_pill_hit(const PhonePill& pill) {
    // The 84 matches the offsets in paint_phone_pill: 34 before the title, 10 between the texts
    // and 40 after the status. The chevron starts 29 from the right edge, which leaves 11 between
    // it and the status. Change these numbers together.
    const float w = text_size(pill.title, Face::Semibold, 14).x + text_size(pill.status, Face::Regular, 14).x + 84;
    const ImVec2 wp = ImGui::GetWindowPos();
    const ImVec2 lo = ImGui::GetWindowContentRegionMin(), hi = ImGui::GetWindowContentRegionMax();
    // The content region is relative to the window, so the window's position is added to both
    // ends. A window at x 100 with content from 8 to 792 gives (108 + 892) / 2 = 500.
    const ImVec2 c((wp.x + lo.x + wp.x + hi.x) * 0.5f, (wp.y + lo.y + wp.y + hi.y) * 0.5f);
    PillHit hit;
    hit.rect = Rect{ImVec2(c.x - w * 0.5f, c.y - 20), ImVec2(c.x + w * 0.5f, c.y + 20)};
    hit.id = ImGui::GetID("##phone_menu");
    const ImRect bb(hit.rect.min, hit.rect.max);
    // ButtonBehavior works on the item just added, so it runs when that item is visible and not
    // otherwise.
    if (add_control_item(bb, hit.id)) {
        bool held = false;
        hit.clicked = ImGui::ButtonBehavior(bb, hit.id, &hit.hovered, &held);
    }
    hand_cursor_if(hit.hovered);
    return hit;
}

void paint_phone_pill(const PhonePill& pill, const PillHit& hit) {
    const Rect& r = hit.rect;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // ImGui limits the corner radius to about half the shorter side, so 255 simply means fully
    // round ends at this height of 40.
    dl->AddRectFilled(r.min, r.max, col(hit.hovered ? palette::icon_button_hover : kPillFill), 255.0f);
    dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
                col(palette::border_subtle), 255.0f, 0, 1.0f);
    const float cy = r.center().y;
    dl->AddCircleFilled(ImVec2(r.min.x + 20, cy), 4.0f, col(pill.dot));
    const ImVec2 ts = text_size(pill.title, Face::Semibold, 14);
    // Rounding down puts the text on a whole pixel row, which keeps the glyphs sharp when the
    // centre falls between two.
    paint_text(dl, ImVec2(r.min.x + 34, std::floor(cy - ts.y * 0.5f)), pill.title, Face::Semibold, 14,
               palette::text_light);
    const ImVec2 ss = text_size(pill.status, Face::Regular, 14);
    paint_text(dl, ImVec2(r.min.x + 34 + ts.x + 10, std::floor(cy - ss.y * 0.5f)), pill.status, Face::Regular, 14,
               palette::text_muted);
    paint_icon(dl, Rect{ImVec2(r.max.x - 22 - 7, cy - 7), ImVec2(r.max.x - 22 + 7, cy + 7)}, Icon::ChevronDown,
               palette::text_muted);
    // The open state is read before phone_menu_button passes this frame's click to the drop-down.
    probe_report(ProbedWidget{"phone_menu", WidgetKind::Button, fmt::format("Phone: {}, {}", pill.title, pill.status),
                              {}, dropdown_open(hit.id), true, r, hit.id});
}

// A word that isn't listed still gets the general sentence. The caller leaves out the empty word,
// which means no pause.
const char* paused_text(const std::string& word) {
    if (word == "call") return "The phone is in a call, so its camera is paused";
    if (word == "inUse") return "Another app on the phone is using the camera";
    if (word == "background") return "Glimmer Frame isn't open on the phone's screen";
    if (word == "overheated") return "The phone paused its camera because it's too hot";
    return "The phone paused its camera";
}

}  // namespace

// Each part appears when its value is there. A latency of 42.3, a battery of 0.8 while charging
// and 3 dropped frames give "Latency 42 ms · Battery 80% (charging) · 3 frames skipped" as one
// entry, and each warning follows as an entry of its own.
std::vector<StatusText> phone_status_texts(const PhoneStatus& phone) {
    std::vector<StatusText> out;
    std::vector<std::string> muted;
    if (phone.round_trip_ms) muted.push_back(fmt::format("Latency {:.0f} ms", *phone.round_trip_ms));
    if (phone.state && phone.state->battery)
        muted.push_back(fmt::format("Battery {:.0f}%{}", *phone.state->battery * 100.0,
                                    phone.state->charging ? " (charging)" : ""));
    if (phone.frames_dropped > 0) muted.push_back(fmt::format("{} frames skipped", phone.frames_dropped));
    // With no parts there is no entry at all, so the row doesn't get an empty label with spacing
    // around it.
    if (!muted.empty()) out.push_back({fmt::format("{}", fmt::join(muted, " · ")), palette::text_muted, {}});
    if (phone.state) {
        const std::string& thermal = phone.state->thermal;
        // Other thermal words add no text. Of these two, "serious" is amber and "critical" is red.
        if (thermal == "serious" || thermal == "critical")
            out.push_back({fmt::format("Phone is hot ({})", thermal),
                           thermal == "serious" ? palette::warn_amber : palette::error_red, {}});
        if (!phone.state->camera_paused.empty())
            out.push_back({paused_text(phone.state->camera_paused), palette::warn_amber, {}});
    }
    // This hangs on its own flag, not on frames_dropped, so the muted count can stand without the
    // warning. It is the one text here with a tooltip.
    if (phone.skipped_recently)
        out.push_back({"This computer can't keep up with the video", palette::warn_amber,
                       "Frames are being skipped so the picture doesn't fall behind. Pick a lower resolution or "
                       "frame rate, or turn on \"Use the GPU to decode\" in Settings."});
    return out;
}

StatusText camera_status_text(const VirtualCameraStatus& status, const Settings& settings) {
    // One overload for each state the camera can be in. std::visit needs a match for every
    // alternative of the variant, so a new state without an overload here fails to compile.
    struct Visit {
        const Settings& s;
        StatusText operator()(const VirtualCameraStatus::Starting&) const {
            return {"Starting virtual camera…", palette::text_muted, {}};
        }
        StatusText operator()(const VirtualCameraStatus::Running&) const {
            // The size comes from the settings, not from the camera's status: a width of 1280 and
            // a height of 720 end in "1280 × 720".
            return {fmt::format("Virtual camera ready · {} × {}", s.width, s.height), palette::ok_green, {}};
        }
        StatusText operator()(const VirtualCameraStatus::NotLoaded&) const {
            return {"Virtual camera not set up", palette::warn_amber, {}};
        }
        StatusText operator()(const VirtualCameraStatus::InUse&) const {
            return {"Virtual camera in use by another program", palette::warn_amber, {}};
        }
        StatusText operator()(const VirtualCameraStatus::Off&) const {
            return {"Virtual camera stopped", palette::text_muted, {}};
        }
    };
    return std::visit(Visit{settings}, status.value);
}

// The first case that holds wins: a connected phone, then a connection being made, then an empty
// search, then the phones found. A connected phone therefore hides how many others are around.
PhonePill phone_pill(const EngineStatus& status) {
    if (status.phone) {
        std::string title = connected_phone_name(status).value_or("Phone");
        // Connected but without a decoded frame, the pill stays amber; the first frame turns it
        // green.
        if (status.phone->frames_decoded == 0) return {std::move(title), "Starting video…", palette::warn_amber};
        std::vector<std::string> parts{"Connected"};
        // Latency and battery are optional, so the text ranges from "Connected" to "Connected · 42
        // ms · 80%".
        if (status.phone->round_trip_ms) parts.push_back(fmt::format("{:.0f} ms", *status.phone->round_trip_ms));
        if (status.phone->state && status.phone->state->battery)
            parts.push_back(fmt::format("{:.0f}%", *status.phone->state->battery * 100.0));
        return {std::move(title), fmt::format("{}", fmt::join(parts, " · ")), palette::ok_green};
    }
    if (status.connecting_to) return {*status.connecting_to, "Connecting…", palette::warn_amber};
    if (status.phones.empty()) return {"No phone", "Looking on your Wi-Fi…", palette::text_muted};
    // One paired phone among those found is enough for "Choose a phone". With three found and none
    // paired the pill reads "Pair a phone" and "3 found".
    const bool any_paired = std::any_of(status.phones.begin(), status.phones.end(),
                                        [&](const FoundPhone& p) { return found_phone_is_paired(status.paired, p); });
    return {any_paired ? "Choose a phone" : "Pair a phone", fmt::format("{} found", status.phones.size()),
            palette::text_muted};
}

void phone_menu_button(App& app, const EngineStatus& status) {
    const PhonePill pill = phone_pill(status);
    const PillHit hit = phone_pill_hit(pill);
    top_bar_title(app, status);
    // Painted after the title row so that the pill also lies on top where the two overlap, in line
    // with who gets the click.
    paint_phone_pill(pill, hit);
    anchored_dropdown("##phones_dropdown", hit.id, hit.clicked, hit.rect,
                      ImVec2(hit.rect.center().x, hit.rect.max.y + 6), ImVec2(0.5f, 0), DropdownLook{340, 0, 12, 14, false},
                      DropdownCloses::OnOutsideClick, [&] { phones_panel(app, status); });
}

void top_bar_title(App& app, const EngineStatus& status) {
    RowScope row(Direction::LeftToRight, ImGui::GetContentRegionAvail().y);
    // A size of zero would make the scale below divide by zero, so such a texture is skipped and
    // the title stands alone.
    if (app.logo_texture && app.logo_texture->width > 0 && app.logo_texture->height > 0) {
        const float w = static_cast<float>(app.logo_texture->width);
        const float h = static_cast<float>(app.logo_texture->height);
        // The smaller ratio fits the logo into 28 by 28 without distortion: 112 × 56 gives
        // min(0.25, 0.5) = 0.25, so 28 × 14. A smaller logo is enlarged the same way.
        const float scale = std::min(28.0f / w, 28.0f / h);
        const Rect r = place(ImVec2(w * scale, h * scale));
        ImGui::GetWindowDrawList()->AddImage(app.logo_texture->id, r.min, r.max);
    }
    label("Glimmer Frame", Face::Semibold, 16, palette::text_light);
    // This row is nested in the outer one and ends first, since scopes close in reverse order. It
    // fills what the logo and the title leave free, from the right.
    RowScope buttons(Direction::RightToLeft);
    top_bar_buttons(app, status);
}

// Expects to run inside a right-to-left row, which places the first button, the gear, furthest
// right.
void top_bar_buttons(App& app, const EngineStatus& status) {
    if (icon_button(Icon::Gear, "Settings").clicked) {
        // The draft is loaded afresh from the current settings on each click, the closing one
        // included, so edits left in it don't carry over to the next opening.
        app.settings_draft = status.settings;
        app.autostart_on = autostart_enabled();
        app.settings_open = !app.settings_open;
    }
    if (secondary_button("Guide").clicked) {
        // The guide starts at its first page again, even when it was left at a later one.
        app.guide_page = 0;
        app.guide_open = true;
    }
}

void phone_status_line(const EngineStatus& status) {
    // Must outlast both rows, hence the inner block: their destructors run before PopStyleVar. The
    // vertical spacing is kept as it was.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kStatusSpacing, ImGui::GetStyle().ItemSpacing.y));
    {
        RowScope row(Direction::LeftToRight, ImGui::GetContentRegionAvail().y);
        if (status.phone) {
            for (const auto& t : phone_status_texts(*status.phone)) {
                label(t.text, Face::Regular, kHelperTextSize, t.colour);
                // IsItemHovered asks about the last item, so this has to follow its label
                // directly.
                if (!t.tooltip.empty() && ImGui::IsItemHovered()) hover_tooltip(t.tooltip);
            }
        }
        RowScope right(Direction::RightToLeft);
        virtual_camera_status_line(status);
    }
    ImGui::PopStyleVar();
}

// Passes on just the text and the dot's colour, because camera_status_text leaves the tooltip
// empty in every state.
void virtual_camera_status_line(const EngineStatus& status) {
    const StatusText t = camera_status_text(status.camera_status, status.settings);
    label_then_dot(t.colour, t.text);
}

// This one call covers the entire bar, since phone_menu_button also draws the title and, through
// it, the buttons.
void top_bar_panel(App& app, const EngineStatus& status) { phone_menu_button(app, status); }

void status_bar_panel(App&, const EngineStatus& status) { phone_status_line(status); }

}  // namespace glimmerframe
