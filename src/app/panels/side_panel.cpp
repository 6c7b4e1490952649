/*
 * Draws the side card: the tab bar, a scrolling area with the chosen tab's controls, and the
 * virtual camera button below it. side_panel opens the card and side_panel_content fills it from
 * top to bottom, keeping room for the button before the scrolling area is sized. That area's
 * height comes from the content measured in the previous frame, so the measurement has to be
 * stored on each pass. The button's text, tooltip and effect all follow from the camera status
 * through virtual_camera_button. Failed settings saves are passed on to the strip's state as
 * messages.
 */
#include "app/panels/side_panel.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <imgui_internal.h>

#include "app/app.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/panels/camera_controls.h"
#include "app/panels/looks_panel.h"
#include "app/panels/panel_widgets.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "engine/virtual_camera.h"

namespace glimmerframe {
namespace {

constexpr float kButtonHeight = 44;
constexpr float kButtonRoom = 56;  // the button and the 12 points above it

// Joins one lambda per status into a single visitor. There is no catch-all lambda, so a status
// added to the variant does not compile until it gets its own button.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::uint8_t scale_channel(std::uint8_t c, float factor) {
    // Rounds to the nearest value before narrowing: 255 at 0.5 is 127.5 and becomes 128.
    return static_cast<std::uint8_t>(std::clamp(std::lround(c * factor), 0L, 255L));
}

}  // namespace

VirtualCameraButton virtual_camera_button(const VirtualCameraStatus& status) {
    return std::visit(
        Overloaded{
            [](const VirtualCameraStatus::Starting&) {
                // No turn_on value: even if a click were reported, side_panel_content would send
                // nothing.
                return VirtualCameraButton{"Starting virtual camera…", false, {}, {}};
            },
            [](const VirtualCameraStatus::Running&) {
                return VirtualCameraButton{"Stop virtual camera", true, false,
                                           "Other apps stop seeing the phone. The preview keeps working."};
            },
            [](const VirtualCameraStatus::NotLoaded&) {
                // Stays enabled so that the user can try again once the cause is dealt with; the
                // same holds for InUse.
                return VirtualCameraButton{"Start virtual camera", true, true,
                                           "The virtual camera isn't set up yet; see the message above the preview."};
            },
            [](const VirtualCameraStatus::InUse&) {
                return VirtualCameraButton{
                    "Start virtual camera", true, true,
                    "Another program is using the virtual camera; see the message above the preview."};
            },
            [](const VirtualCameraStatus::Off&) { return VirtualCameraButton{"Start virtual camera", true, true, {}}; },
        },
        status.value);
}

// Any value above 1 counts as the last tab, so the result is always a valid index into the three
// tab names.
std::size_t shown_side_tab(std::uint8_t side_tab) { return side_tab <= 1 ? side_tab : 2; }

Color32 wide_action_fill(bool hovered, bool enabled) {
    // Hovering does not brighten a disabled button; it gets the accent with all four channels
    // halved.
    const Color32 base = hovered && enabled ? Color32{255, 208, 38} : palette::accent;
    const float f = enabled ? 1.0f : 0.5f;
    return Color32{scale_channel(base.r, f), scale_channel(base.g, f), scale_channel(base.b, f),
                   scale_channel(base.a, f)};
}

Response wide_action_button(std::string_view text, bool enabled, std::string_view tooltip) {
    // enabled does not change during the call, so this and the EndDisabled at the end stay paired.
    if (!enabled) ImGui::BeginDisabled();
    const Rect r = place(ImVec2(available_width(), kButtonHeight));
    // The id comes from a fixed text, not from the label, so it stays the same when "Start virtual
    // camera" turns into "Stop virtual camera".
    const ImGuiID id = id_from_text("##wide_action");
    const ClickArea area = click_area(r, id);
    Response resp;
    resp.rect = r;
    resp.hovered = area.hovered;
    resp.clicked = area.clicked;
    hand_cursor_if(resp.hovered && enabled);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, wide_action_fill(resp.hovered, enabled).u32(), 10.0f);
    const ImVec2 ts = text_size(text, Face::Semibold, 15);
    const ImVec2 c = r.center();
    paint_text(dl, ImVec2(std::floor(c.x - ts.x * 0.5f), std::floor(c.y - ts.y * 0.5f)), text, Face::Semibold, 15,
               palette::on_accent);
    if (resp.hovered && !tooltip.empty()) hover_tooltip(tooltip);
    probe_report(ProbedWidget{"wide_action_button", WidgetKind::Button, std::string(text), {}, {}, enabled, r, id,
                              std::string(tooltip)});
    if (!enabled) ImGui::EndDisabled();
    return resp;
}

void side_panel(App& app, const EngineStatus& status) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, palette::window_fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::surface_line.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 14.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
    ImGui::BeginChild("##side_card", ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar);
    // BeginChild has already read these styles. Popping them here, before the content, keeps the
    // card's padding, border and rounding from reaching child areas and popups inside it.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    side_panel_content(app, status);
    ImGui::EndChild();
}

void side_panel_content(App& app, const EngineStatus& status) {
    static const std::array<std::string, 3> kTabs = {"Video", "Picture", "Effects"};
    // Stored before the content is drawn, so a picked tab shows in the same frame.
    if (auto picked = segmented_control("tabs", kTabs, shown_side_tab(app.side_tab), palette::panel_fill, false))
        app.side_tab = static_cast<std::uint8_t>(*picked);
    vertical_space(6);

    // The area is as tall as its content was in the last frame, at most the
    // room left above the button; the card keeps that height in its storage.
    const float limit = std::max(ImGui::GetContentRegionAvail().y - kButtonRoom, 1.0f);
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID content_key = ImGui::GetID("##side_scroll_content");
    // The first frame has no stored height and uses the whole limit. With a limit of 500, a stored
    // 320 gives an area 320 high, while a stored 700 gives 500 and allows the scroll bar. The tabs
    // share one key, so the first frame after a switch still has the previous tab's height.
    const float wanted = storage->GetFloat(content_key, limit);
    const float area = std::clamp(wanted, 1.0f, limit);
    // A content that fits gets no scroll bar: ImGui would show one for a
    // frame whenever the content grows, narrowing and re-wrapping it.
    const ImGuiWindowFlags fits = wanted <= limit ? ImGuiWindowFlags_NoScrollbar : 0;
    // Padding only for the area itself: popups and tooltips opened inside keep the style's.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##side_scroll", ImVec2(0, area), false, ImGuiWindowFlags_NoBackground | fits);
    ImGui::PopStyleVar();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 10));
    if (shown_side_tab(app.side_tab) == 2)
        effects_tab(app, status);
    else
        camera_tab(app, status);
    ImGui::PopStyleVar();
    // Has to be read before EndChild, after which the card is the current window again. Scrolling
    // moves both cursor positions alike, so their difference is the content's full height.
    const ImGuiWindow* scroll = ImGui::GetCurrentWindow();
    const float content = scroll->DC.CursorMaxPos.y - scroll->DC.CursorStartPos.y;
    ImGui::EndChild();
    // Stored without the limit, since a height above it is how the next frame knows that the
    // content overflows.
    storage->SetFloat(content_key, std::max(content, 1.0f));
    // These 12 points and the button's height make up kButtonRoom; change them together.
    vertical_space(12);

    const VirtualCameraButton button = virtual_camera_button(status.camera_status);
    // Tests whether turn_on holds a value, not what it is: a running camera's button carries
    // false, and that click must go through to stop it.
    if (wide_action_button(button.text, button.enabled, button.tooltip).clicked && button.turn_on)
        set_virtual_camera(*app.engine_handle.state, *app.engine_handle.output, *button.turn_on);
}

void show_settings_save_error(App& app, const std::string& message) {
    // Not logged here: the engine's saver logged the failure already.
    post_error_status(app.strip_state, message);
}

void report_settings_save(App& app, const Status& saved) {
    // A successful save posts nothing and leaves an earlier message as it is.
    if (!saved.ok()) show_settings_save_error(app, settings_save_error_text(saved.error()));
}

}  // namespace glimmerframe
