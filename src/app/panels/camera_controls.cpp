/*
 * Draws the camera settings, the lens row and the chips, and sends the phone a request when one is
 * used. Controls are drawn from the phone's reported state, and a click doesn't alter that state
 * here; it only sends a request built from it. The bitrate and zoom sliders are the exception:
 * their dragged value is held in the side state so that it can be shown in place of the reported
 * one. The tabs need a connected phone with a known state and current camera, and show a message
 * until then. Many controls paint themselves over a reserved rectangle and also report to the UI
 * probe.
 */
#include "app/panels/camera_controls.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <imgui_internal.h>

#include "app/app.h"
#include "app/focus_order.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/panels/camera_requests.h"
#include "app/panels/panel_widgets.h"
#include "app/popup_place.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "engine/commands.h"
#include "media/audio/pipe_source.h"

namespace glimmerframe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr float kCardHeight = 56;

void send(App& app, CameraRequest request) { send_camera_settings(app.engine_handle, std::move(request)); }

// Takes the result of request builders that may have nothing to ask for; an empty one is dropped,
// so callers needn't check.
void send(App& app, std::optional<CameraRequest> request) {
    if (request) send(app, std::move(*request));
}

Color32 with_opacity(Color32 c, float opacity) {
    // Scales the alpha the colour already has: 255 at an opacity of 0.4 becomes 102.
    c.a = static_cast<std::uint8_t>(std::lround(c.a * opacity));
    return c;
}

// One card of the preset row.
void preset_card(const QualityPreset& preset, const Camera& camera, const State& state, App& app, float width) {
    const bool available = preset_available(camera, preset);
    const bool selected = preset_selected(state, preset);
    const std::string detail = preset_detail(preset);
    const Rect r = place(ImVec2(width, kCardHeight));
    const ImGuiID id = id_from_text(preset.name);
    ClickArea area;
    if (available) {
        area = click_area(r, id);
    } else {
        // A card the camera can't film gets no click area and no ID, so it can't be clicked.
        // Hovering is tested by hand because its tooltip still has to say why.
        ImGui::ItemAdd(ImRect(r.min, r.max), 0);
        area.hovered = ImGui::IsMouseHoveringRect(r.min, r.max);
    }
    hand_cursor_if(area.hovered && available);

    Color32 fill{28, 27, 32}, border = palette::surface_line;
    if (selected) {
        fill = palette::chip_active_fill;
        border = palette::accent;
    } else if (area.hovered && available) {
        fill = palette::icon_button_hover;
        border = palette::border_subtle;
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, fill.u32(), 10.0f);
    dl->AddRect(r.min, r.max, border.u32(), 10.0f, 0, 1.0f);
    const float opacity = available ? 1.0f : 0.4f;
    paint_text(dl, ImVec2(r.min.x + 12, r.min.y + 11), preset.name, Face::Semibold, 14,
               with_opacity(palette::text_light, opacity));
    paint_text(dl, ImVec2(r.min.x + 12, r.min.y + 31), detail, Face::Regular, 12,
               with_opacity(selected ? palette::accent : palette::text_muted, opacity));

    // The text is filled in even when the card isn't hovered, because the probe report below
    // carries it too.
    std::string tooltip;
    if (!available) {
        tooltip = "This lens can't film " + detail + ".";
        if (area.hovered) hover_tooltip(tooltip);
    }
    probe_report(ProbedWidget{"preset_card", WidgetKind::RadioButton, std::string(preset.name), {}, selected,
                              available, r, id, tooltip});
    // A click on the selected card sends nothing, which spares the phone a request for the
    // settings it already has.
    if (area.clicked && available && !selected) send(app, preset_request(preset));
}

// The resolution's drop-down: a button showing the state's size over a popup list.
void resolution_combo(const State& state, const Camera& camera, App& app) {
    const std::string shown = size_label(state.width, state.height);
    const ImVec2 ts = text_size(shown, Face::Regular, kHelperTextSize);
    // The extra 44 is 12 of padding on the left, 6 between text and arrow, 14 for the arrow and 12
    // on the right. The button therefore widens with the size it shows.
    const Rect r = place(ImVec2(ts.x + 44, 36));
    const ImGuiID id = id_from_text("##resolution");
    const ClickArea area = click_area(r, id);
    hand_cursor_if(area.hovered);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, col(area.hovered ? palette::icon_button_hover : palette::chip_fill), 8.0f);
    dl->AddRect(r.min, r.max, col(palette::border_subtle), 8.0f, 0, 1.0f);
    paint_text(dl, ImVec2(r.min.x + 12, std::floor(r.center().y - ts.y * 0.5f)), shown, Face::Regular,
               kHelperTextSize, palette::text_light);
    paint_icon(dl, Rect{ImVec2(r.max.x - 26, r.center().y - 7), ImVec2(r.max.x - 12, r.center().y + 7)},
               Icon::ChevronDown, faded(palette::text_muted));
    probe_report(ProbedWidget{"resolution_combo", WidgetKind::Button, shown, {}, {}, !items_disabled(), r, id});
    if (area.clicked) ImGui::OpenPopup("##resolution_list");
    const ImGuiID list = ImGui::GetID("##resolution_list");
    // The position applies to the next window begun, so it must be set right before BeginPopup. It
    // is set only while the list is open; otherwise some other window could pick it up.
    if (ImGui::IsPopupOpen(list, 0))
        place_next_popup(popup_window(list), PopupAnchor{r, 4, r.max.x, 1, PopupSide::Below}, 0, ImVec2(0, 0));
    if (ImGui::BeginPopup("##resolution_list")) {
        report_popup_frame("##resolution_list");
        phone_size_list(camera, state, app);
        ImGui::EndPopup();
    }
}

void frame_rate_selector(const Camera& camera, const State& state, App& app) {
    // With no rates for the state's size the whole control is left out, label included.
    const std::vector<std::uint32_t> rates = frame_rates_of_state_size(camera, state);
    if (rates.empty()) return;
    label("Frame rate", Face::Regular, kHelperTextSize, palette::text_light);
    std::vector<std::string> labels;
    std::optional<std::size_t> selected;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        labels.push_back(std::to_string(rates[i]));
        // Only the first match is marked. If the state's rate isn't among those offered, no
        // segment is selected and any of them can be picked.
        if (!selected && rates[i] == state.fps) selected = i;
    }
    if (auto picked = segmented_control("fps", labels, selected, palette::panel_fill, false))
        send(app, fps_request(rates[*picked], state));
}

void codec_selector(const Capabilities& capabilities, const State& state, App& app) {
    const std::vector<std::string> codecs = offered_codecs(capabilities);
    label("Codec", Face::Regular, kHelperTextSize, palette::text_light);
    std::vector<std::string> labels;
    std::optional<std::size_t> selected;
    // Labels are added in the order of the codecs, so the picked segment's index also finds the
    // codec to request.
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        labels.push_back(codec_label(codecs[i]));
        if (!selected && codecs[i] == state.codec) selected = i;
    }
    if (auto picked = segmented_control("codec", labels, selected, palette::panel_fill, false))
        send(app, codec_request(codecs[*picked], state));
}

// A slider that holds its value while dragged; `on_send` gets the final value.
template <typename Send>
void held_slider(std::optional<HeldValue>& held, Clock::time_point session, double shown, double min, double max,
                 double step, std::string_view label_text, Send&& on_send) {
    // The slider edits this local copy. held_slider_step then decides from the slider's events
    // what stays held and whether a value is sent, and its result replaces the old hold in every
    // frame.
    double value = shown;
    const Response r = slider(value, min, max, step, label_text);
    // IsItemActive asks about the last item, so this must directly follow the slider.
    const HeldSliderStep next =
        held_slider_step(held, session, value, ImGui::IsItemActive(), r.changed, r.drag_stopped);
    held = next.held;
    if (next.send) on_send(*next.send);
}

void bitrate_control(const PhoneStatus& phone, const State& state, App& app) {
    const MbpsRange range = bitrate_range_mbps(phone.capabilities);
    auto& held = app.side_state.held_bitrate;
    // A held value wins over the reported one, so the slider doesn't jump back to the phone's old
    // setting in mid-drag. The state counts bits per second: 12000000 is shown as 12. The hold is
    // looked up with the phone's start time as its session.
    const double shown = held_in(held, phone.started).value_or(static_cast<double>(state.bitrate) / 1e6);
    label_value_row("Bitrate", bitrate_text(shown));
    // The upper limit is raised to at least the lower one, so the slider never gets a reversed
    // range.
    held_slider(held, phone.started, shown, range.min, std::max(range.min, range.max), 1, "Bitrate",
                [&](double v) { send(app, bitrate_request(v)); });
    slider_end_labels("Smaller", "Sharper");
}

void video_tab(const PhoneStatus& phone, const Camera& camera, const State& state, App& app) {
    section_caption("Quality preset");
    quality_preset_picker(camera, state, app);
    vertical_space(4);
    divider();
    vertical_space(4);
    resolution_row(state, camera, app);
    frame_rate_selector(camera, state, app);
    codec_selector(phone.capabilities, state, app);
    bitrate_control(phone, state, app);
}

void picture_tab(const PhoneStatus& phone, const Camera& camera, const State& state, App& app) {
    // Cameras that report no zoom range get no slider. Otherwise zoom follows the same
    // hold-then-send path as the bitrate, in steps of 0.1.
    if (camera.zoom) {
        const Range<double>& range = *camera.zoom;
        auto& held = app.side_state.held_zoom;
        const double shown = held_in(held, phone.started).value_or(shown_zoom(state, range));
        label_value_row("Zoom", zoom_text(shown));
        held_slider(held, phone.started, shown, range.min, std::max(range.min, range.max), 0.1, "Zoom",
                    [&](double v) { send(app, zoom_request(v)); });
    }
    if (has_feature(camera, "stabilization")) stabilization_row(state, app);
    label("Mirror and Light are under the preview.", Face::Regular, 12, palette::text_dim);
    vertical_space(4);
    divider();
    vertical_space(4);
    section_caption("Troubleshooting");
    wrapped_label("If the picture looks smeared or frozen, ask the phone for a fresh frame.", Face::Regular, 12,
                  palette::text_muted, available_width());
    if (secondary_button("Refresh picture").clicked) ask_for_key_frame(app.engine_handle);
}

}  // namespace

void phone_size_list(const Camera& camera, const State& state, App& app) {
    for (std::size_t i = 0; i < camera.formats.size(); ++i) {
        const Format& f = camera.formats[i];
        const bool selected = f.width == state.width && f.height == state.height;
        const std::string text = size_label(f.width, f.height);
        // Every entry has the hidden label "##size", so the index is what tells them apart.
        ImGui::PushID(static_cast<int>(i));
        const float width = text_size(text, Face::Regular, kHelperTextSize).x + 24;
        // The selectable supplies the highlight and the click, while the visible text is painted
        // over it afterwards. With flags of 0, a click also closes the popup the list is in.
        const bool clicked = ImGui::Selectable("##size", selected, 0, ImVec2(width, 0));
        add_focus_stop();
        // The rectangle belongs to the last item, so it must be read before another item is added.
        const Rect r{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
        paint_text(ImGui::GetWindowDrawList(), ImVec2(r.min.x + 4, r.min.y + 1), text, Face::Regular, kHelperTextSize,
                   selected ? palette::accent : palette::text_light);
        probe_report(ProbedWidget{"size_entry", WidgetKind::RadioButton, text, {}, selected, true, r,
                                  ImGui::GetItemID()});
        ImGui::PopID();
        if (clicked) send(app, size_request(f, state));
    }
}

void camera_tab(App& app, const EngineStatus& status) {
    if (!status.phone) {
        wrapped_label("Connect a phone to change its camera settings. Choose one from the menu at the top.",
                      Face::Regular, kHelperTextSize, palette::text_muted, available_width());
        return;
    }
    const PhoneStatus& phone = *status.phone;
    // The camera is looked up only once the phone has sent a state. A missing state and a state
    // that matches no camera both end in the waiting message.
    const Camera* camera = phone.state ? current_camera(phone.capabilities, *phone.state) : nullptr;
    if (!camera) {
        wrapped_label("Waiting for the phone's settings…", Face::Regular, kHelperTextSize, palette::text_muted,
                      available_width());
        return;
    }
    if (app.side_tab == 0)
        video_tab(phone, *camera, *phone.state, app);
    else
        picture_tab(phone, *camera, *phone.state, app);
}

void quality_preset_picker(const Camera& camera, const State& state, App& app) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
    {
        // The inner block ends the row before the spacing is popped, so the row is laid out with
        // the gap of 8 throughout. A width of 316 gives cards of (316 - 16) / 3 = 100.
        RowScope row(Direction::LeftToRight, kCardHeight);
        const float width = std::floor((available_width() - 16) / 3);
        for (const QualityPreset& preset : kQualityPresets) preset_card(preset, camera, state, app, width);
    }
    ImGui::PopStyleVar();
}

void resolution_row(const State& state, const Camera& camera, App& app) {
    setting_row("Resolution", [&] { resolution_combo(state, camera, app); });
}

void stabilization_row(const State& state, App& app) {
    setting_row("Stabilization", [&] {
        // The switch shows the phone's state and a flip only sends a request, so its position
        // follows what the phone reports.
        if (toggle_switch(state.stabilization, "Stabilization").changed) send(app, stabilization_request(state));
    });
}

float mic_level_fraction(std::optional<float> level) {
    // Written as a negated comparison so that NaN counts as silence too, along with a missing,
    // zero or negative level.
    if (!level || !(*level > 0)) return 0.0f;
    // The square root lifts quiet sound so that it shows: a level of 0.25 fills half the bar, 0.01
    // a tenth. Levels above 1 fill it completely.
    return std::min(std::sqrt(*level), 1.0f);
}

namespace {

// The camera names, shortened with "…" to equal shares of `room` when the
// lens segments (each its semibold text plus 28, and 8 for the frame) are
// wider than that.
std::vector<std::string> lens_names(std::span<const Camera> cameras, float room) {
    std::vector<std::string> names;
    float total = 8;
    for (const Camera& c : cameras) {
        names.push_back(c.name);
        total += text_size(c.name, Face::Semibold, kHelperTextSize).x + 28;
    }
    // Names that fit stay whole. The empty check also guards the division by the number of names
    // below.
    if (total <= room || names.empty()) return names;
    // With a room of 308 and three lenses, each segment gets (308 - 8) / 3 = 100, which leaves 72
    // for its text. Shorter names stay as they are, since fitted_text cuts only what is wider.
    const float share = (room - 8) / static_cast<float>(names.size()) - 28;
    for (std::string& name : names) name = fitted_text(name, Face::Semibold, kHelperTextSize, share);
    return names;
}

}  // namespace

void lens_picker(std::span<const Camera> cameras, std::optional<std::size_t> selection, const State& state,
                 App& app, bool light_offered, bool labels_shown, bool mic_shown) {
    RowScope row(Direction::LeftToRight, 48);
    // The chips keep their size (40 square without labels, the label plus 56
    // with them); the lens names give way where the row is narrow.
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    auto chip = [&](std::string_view label) {
        return (labels_shown ? text_size(label, Face::Semibold, kHelperTextSize).x + 56 : 40) + gap;
    };
    // The chips' width is worked out before they are drawn, because the lens names come first in
    // the row and must leave room. With a gap of 8 and no labels, three chips take 3 * (40 + 8) =
    // 144. The conditions here must match those in camera_chips, or the names get the wrong share.
    const float chips = (light_offered ? chip("Light") : 0) + chip("Mirror") + (mic_shown ? chip("Mic") : 0);
    const std::vector<std::string> names = lens_names(cameras, available_width() - chips);
    // There is one name per camera in the same order, so the picked index is valid for the cameras
    // too.
    if (auto picked = segmented_control("lens", names, selection, palette::chip_idle_fill, true))
        send(app, lens_request(cameras[*picked], state));
    // This scope fills from the right edge, so the first chip drawn ends up rightmost.
    RowScope right(Direction::RightToLeft);
    camera_chips(light_offered, state, labels_shown, app, mic_shown);
}

void camera_chips(bool light_offered, const State& state, bool labels_shown, App& app, bool mic_shown) {
    if (light_offered && icon_chip(Icon::Bolt, "Light", state.torch, labels_shown).clicked)
        send(app, torch_request(state));
    if (icon_chip(Icon::Mirror, "Mirror", state.mirror, labels_shown).clicked) send(app, mirror_request(state));
    if (!mic_shown) return;

    const Response mic = icon_chip(state.audio ? Icon::Mic : Icon::MicOff, "Mic", state.audio, labels_shown);
    // While the phone blocks the microphone, a click sends nothing and hovering explains why, with
    // or without labels. Otherwise the tooltip appears only when labels are shown.
    if (mic_blocked(state)) {
        if (mic.hovered)
            hover_tooltip("Blocked on the phone. Allow the microphone for Glimmer Frame in the phone's Settings.");
    } else {
        if (mic.hovered && labels_shown)
            hover_tooltip("Use the phone's microphone as \"Glimmer Frame Microphone\" in other apps");
        if (mic.clicked) send(app, mic_request(state));
    }
    if (!state.audio) return;
    std::optional<float> level;
    // A last level older than a quarter of a second counts as silence, so the meter drops to zero
    // when audio stops arriving instead of freezing. Without a microphone status the level stays
    // empty and only the track is drawn.
    if (auto status = microphone_status(handle_microphone(app.engine_handle)))
        level = status->seconds_since_audio > 0.25f ? 0.0f : status->level;
    const Rect& r = mic.rect;
    // The meter is a strip 2 high near the chip's lower edge, inset by 10 on both sides. On a chip
    // 100 wide the track is 80, so a fraction of 0.5 fills 40.
    const ImVec2 t0(r.min.x + 10, r.max.y - 6), t1(r.max.x - 10, r.max.y - 4);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(t0, t1, col(palette::surface_line), 1.0f);
    const float e = mic_level_fraction(level);
    if (e > 0) dl->AddRectFilled(t0, ImVec2(t0.x + (t1.x - t0.x) * e, t1.y), col(palette::accent), 1.0f);
    // Asks for another frame in 50 ms, so that the meter keeps moving without any input. The early
    // return above means this happens only while the microphone is on.
    if (app.side_state.context) app.side_state.context->request_repaint_after(std::chrono::milliseconds(50));
}

}  // namespace glimmerframe
