/*
 * Draws the settings window's contents anew each frame. The body first refreshes the draft's
 * fields that can change outside the window, then the sections write their widgets' edits straight
 * into the draft, and the Apply row last compares it with the settings in force and raises a flag
 * for the caller. The folder chooser runs as a background job whose result a later frame collects.
 * The phone list comes from the engine's status; its sorted copy and focused row are kept in the
 * window's state between frames.
 */
#include "app/settings_window.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.h"
#include "app/autostart.h"
#include "app/bars.h"
#include "app/focus_order.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/panels/dropdown.h"
#include "app/pickers.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "base/text.h"
#include "base/version.h"
#include "engine/forget_phone.h"
#include "engine/qr_pairing.h"
#include "link/fingerprint.h"

namespace glimmerframe {
namespace {

// One table serves both the drop-down's entries and size_choice_text, so a preset added here
// appears in both.
struct SizePreset {
    std::uint32_t width, height;
    const char* name;
};
constexpr SizePreset kSizePresets[] = {
    {1280, 720, "720p"}, {1920, 1080, "1080p"}, {2560, 1440, "1440p"}, {3840, 2160, "4K"}};

void help(std::string_view text) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::PushFont(font(Face::Regular, 12));
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text_muted.vec4());
    // A string_view need not end in a NUL, so its length is passed as the precision; going through
    // a format also keeps a percent sign in the text literal.
    ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
    // Must follow the text directly: the rectangle is that of the last item submitted.
    probe_report(ProbedWidget{"help", WidgetKind::Label, std::string(text), {}, {}, true,
                              Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}});
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::PopTextWrapPos();
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// The flag is flipped here, on the change that the toggle reports.
void switch_row(std::string_view text, bool& flag) {
    setting_row(text, [&] {
        if (toggle_switch(flag, text).changed) flag = !flag;
    });
}

void size_row(Settings& draft) {
    setting_row("Size", [&] {
        // Worked out before the list is drawn, so a size picked in this frame shows on the button
        // from the next one.
        const std::string closed = size_choice_text(draft.width, draft.height);
        const Response button = dropdown_button("##virtual_camera_size", closed, ImVec2(130, 40));
        const ImGuiID id = id_from_text("##virtual_camera_size");
        anchored_dropdown("##virtual_camera_size_list", id, button.clicked, button.rect,
                          ImVec2(button.rect.max.x, button.rect.max.y + 4), ImVec2(1, 0),
                          DropdownLook{0, button.rect.width(), 6, 10}, DropdownCloses::OnAnyClick, [&] {
                              for (std::size_t i = 0; i < std::size(kSizePresets); ++i) {
                                  const auto& p = kSizePresets[i];
                                  // The index keeps the entries' ImGui IDs apart.
                                  ImGui::PushID(static_cast<int>(i));
                                  // Both sides must match. A draft of 1600 by 900 selects no
                                  // entry, and the button then shows the plain numbers.
                                  const bool selected = draft.width == p.width && draft.height == p.height;
                                  if (menu_entry(p.name, selected)) {
                                      draft.width = p.width;
                                      draft.height = p.height;
                                  }
                                  probe_report(ProbedWidget{"size_preset", WidgetKind::RadioButton, p.name, {},
                                                            selected, true,
                                                            Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()},
                                                            ImGui::GetItemID()});
                                  ImGui::PopID();
                              }
                          });
    });
}

// Shows one chip for each allowed value of the field. A value outside the choices, such as 24
// frames per second beside 30 and 60, leaves every chip unselected and stays as it is until one is
// clicked.
template <typename T>
void chip_row(std::string_view text, T& field, std::initializer_list<std::pair<T, const char*>> choices) {
    setting_row(text, [&] {
        // Right to left: the last choice is added first.
        std::vector<std::pair<T, const char*>> list(choices);
        // With 30 and 60 the 60 chip is drawn first, so a click on it is already stored when the
        // 30 chip is compared with the field.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (chip(field == it->first, it->second).clicked) field = it->first;
    });
}

// Typing edits the draft directly; as soon as the text differs from the device in force,
// apply_disconnects makes the Apply row show its notice.
void device_row(Settings& draft) {
    setting_row("Device", [&] {
        text_field("##virtual_camera_device", draft.device, ImVec2(150, 40));
    });
}

// With a microphone error only the message is drawn: the switch and the slider are left out, and
// the draft keeps its microphone values.
void microphone_section(Settings& draft, const EngineStatus& status) {
    if (status.microphone_error) {
        help(fmt::format("The phone's microphone can't be used: {}", *status.microphone_error));
        return;
    }
    switch_row("Use the phone's mic when it connects", draft.mic_auto);
    label("Volume boost", Face::Regular, 13, palette::text_light);
    // The slider works on a double while the setting is a float; it is written back only on a
    // reported change, so merely drawing the slider leaves the draft alone.
    double gain = draft.mic_gain_db;
    if (slider(gain, 0, 12, 1, "Volume boost").changed) draft.mic_gain_db = static_cast<float>(gain);
    slider_end_labels("Off", "+12 dB");
    help("Other apps see it as \"Glimmer Frame Microphone\". Video calls cancel echo themselves, so no setup is "
         "needed.");
}

void captures_section(App& app) {
    // Collected before anything is drawn, so a folder that has just arrived, or its refusal,
    // already shows in this frame.
    collect_captures_picker(app);
    label("Save captures to", Face::Regular, kHelperTextSize, palette::text_light);
    const std::string folder = app.settings_draft.captures_dir.value_or("Videos and Pictures \u203a Glimmer Frame");
    {
        RowScope row(Direction::LeftToRight);
        // At least one point wide, so the rectangle never becomes empty or inverted in a very
        // narrow window.
        const float width = std::max(available_width(), 1.0f);
        const ImVec2 size = text_size(folder, Face::Regular, kHelperTextSize);
        const Rect r = place(ImVec2(width, size.y));
        // RenderTextEllipsis draws with the current font, which has to be the one that the size
        // above was measured with, or the cut would fall in the wrong place.
        ImGui::PushFont(font(Face::Regular, kHelperTextSize));
        ImGui::PushStyleColor(ImGuiCol_Text, palette::text_muted.vec4());
        ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), r.min, r.max, r.max.x, r.max.x, folder.data(),
                                  folder.data() + folder.size(), &size);
        ImGui::PopStyleColor();
        ImGui::PopFont();
        if (ImGui::IsMouseHoveringRect(r.min, r.max))
            hover_tooltip("Recordings go to Videos \u203a Glimmer Frame and snapshots to Pictures \u203a Glimmer "
                          "Frame, unless you pick a folder.");
        probe_report(ProbedWidget{"label", WidgetKind::Label, folder, {}, {}, true, r, 0, {}});
    }
    captures_folder_row(app);
    // The message stays over the frames until a usable folder is chosen or the default is
    // restored.
    if (app.settings_state.captures_error) label(*app.settings_state.captures_error, Face::Regular, 12, palette::error_red);
    chip_row<CaptureFormat>("Recording format", app.settings_draft.capture_format,
                            {{CaptureFormat::Mp4, "MP4"}, {CaptureFormat::Mkv, "MKV"}});
    help("Recordings keep the phone's own video (H.264 or HEVC, whichever the stream uses), so they cost no extra "
         "CPU. Looks and effects are added on this computer and aren't in recordings; snapshots include them.");
}

// The stored fingerprint is text and is parsed first; if that fails, nothing is asked of the
// engine. Nothing is removed here either: the row goes once the engine's status no longer lists
// the phone.
void forget(const App& app, const PairedPhone& phone) {
    auto fingerprint = parse_fingerprint(phone.fingerprint);
    if (!fingerprint.ok()) return;
    (void)forget_paired_phone(app.engine_handle, *fingerprint);
}

// Compares the whole list each frame but copies and sorts only on a difference. The reference
// points into the state, so it holds until a call with a changed list.
const std::vector<PairedPhone>& paired_by_name(SettingsWindowState& state, const std::vector<PairedPhone>& paired) {
    if (state.paired_seen != paired) {
        state.paired_seen = paired;
        state.paired_by_name = phones_by_name(paired);
    }
    return state.paired_by_name;
}

void paired_phones_section(App& app, const EngineStatus& status) {
    if (status.paired.empty()) {
        label("No phones yet.", Face::Regular, kHelperTextSize, palette::text_muted);
        return;
    }
    const auto& phones = paired_by_name(app.settings_state, status.paired);
    // Rows are all one height: only those in view are drawn. Tab goes on from
    // the focused row to its neighbours and comes in at the first or the last
    // row, so those are drawn too, wherever the list is scrolled.
    const int count = static_cast<int>(std::min<std::size_t>(phones.size(), INT_MAX));
    int& focus_row = app.settings_state.paired_focus_row;
    ImGuiListClipper clipper;
    // No row height is given, so the clipper measures the first row and places the others by it;
    // this is why the rows must be equally high.
    clipper.Begin(count);
    // Forced ranges have to be added before the first Step, and their end is exclusive.
    clipper.ForceDisplayRangeByIndices(0, 1);
    clipper.ForceDisplayRangeByIndices(count - 1, count);
    // With row 5 of 20 focused this adds 4 up to 7, that is rows 4, 5 and 6. The test drops an
    // index left over from a longer list.
    if (focus_row >= 0 && focus_row < count)
        clipper.ForceDisplayRangeByIndices(std::max(0, focus_row - 1), std::min(count, focus_row + 2));
    // Cleared after its use above; the loop sets it again only if a Forget button still has the
    // focus, so lost focus leaves -1.
    focus_row = -1;
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            // Every button is labelled "Forget", so the row number is what makes their IDs differ.
            ImGui::PushID(i);
            RowScope row(Direction::LeftToRight, 40.0f);
            label(phones[i].name, Face::Regular, kHelperTextSize, palette::text_light);
            RowScope right(Direction::RightToLeft);
            const Response r = secondary_button("Forget");
            // Asked right after the button, while it is still the last item; a tooltip drawn first
            // could change the answer.
            if (ImGui::GetItemID() == ImGui::GetFocusID()) focus_row = i;
            if (r.hovered) hover_tooltip("This phone can't connect again until you pair it again.");
            if (r.clicked) forget(app, phones[i]);
            ImGui::PopID();
        }
    }
}

}  // namespace

bool effects_equal(const Effects& a, const Effects& b) {
    // The defaulted comparisons compare floats as floats, so a NaN never matches.
    return a == b;
}

bool settings_equal(const Settings& a, const Settings& b) { return a == b; }

// Only the output's size, rate and device count. Going from 30 to 60 frames per second gives true,
// a new volume boost alone gives false.
bool apply_disconnects(const Settings& draft, const Settings& current) {
    return draft.width != current.width || draft.height != current.height || draft.fps != current.fps ||
           draft.device != current.device;
}

// Width and height must both match: 1920 by 1080 gives "1080p", but 1080 by 1920 is written out in
// numbers.
std::string size_choice_text(std::uint32_t width, std::uint32_t height) {
    for (const auto& p : kSizePresets)
        if (p.width == width && p.height == height) return p.name;
    return fmt::format("{} \u00d7 {}", width, height);
}

// Sorts a copy, so the caller's list keeps its order. Byte order puts capitals before small
// letters: "Zoe" comes before "anna".
std::vector<PairedPhone> phones_by_name(const std::vector<PairedPhone>& paired) {
    std::vector<PairedPhone> phones = paired;
    std::stable_sort(phones.begin(), phones.end(),
                     [](const PairedPhone& a, const PairedPhone& b) { return a.name < b.name; });
    return phones;
}

// Polled each frame; returns at once while no chooser is open or its job is still running.
void collect_captures_picker(App& app) {
    if (!app.captures_picker || !app.captures_picker->finished()) return;
    // Moved out and cleared before the result is read, so every way out below leaves the "Choose
    // folder" button enabled again.
    auto picker = std::move(*app.captures_picker);
    app.captures_picker.reset();
    std::optional<std::string> folder;
    try {
        folder = picker.take();
    } catch (...) {
        return;  // a failed chooser changes nothing
    }
    // No folder was returned: the draft and any earlier message stay as they are.
    if (!folder) return;
    // Not UTF-8, or holding a NUL byte that no folder's name can hold.
    if (!is_valid_utf8(*folder) || folder->find('\0') != std::string::npos) {
        app.settings_state.captures_error = kFolderNameRefused;
        return;
    }
    app.settings_state.captures_error.reset();
    app.settings_draft.captures_dir = std::move(*folder);
}

void captures_folder_row(App& app) {
    RowScope row(Direction::LeftToRight);
    // Disabled while a chooser is open, so a second click cannot replace the running job.
    ImGui::BeginDisabled(app.captures_picker.has_value());
    const bool choose = secondary_button("Choose folder\u2026").clicked;
    ImGui::EndDisabled();
    if (choose) app.captures_picker = BackgroundJob<std::optional<std::string>>::start(pick_captures_folder);
    // Offered only when a folder is set; an empty captures_dir is what stands for the default
    // folders.
    if (app.settings_draft.captures_dir && secondary_button("Use default").clicked) {
        app.settings_draft.captures_dir.reset();
        app.settings_state.captures_error.reset();
    }
}

// Sets apply_requested but never clears it; that is left to the caller.
void apply_row(const App& app, const EngineStatus& status, bool& apply_requested) {
    const bool differs = !settings_equal(app.settings_draft, status.settings);
    {
        RowScope row(Direction::LeftToRight);
        ImGui::BeginDisabled(!differs);
        if (primary_button("Apply").clicked && differs) apply_requested = true;
        ImGui::EndDisabled();
    }
    // Judged from the draft, so the notice appears before Apply is pressed.
    if (apply_disconnects(app.settings_draft, status.settings)) help("Applying briefly disconnects the phone.");
}

void about_row(App& app) {
    RowScope row(Direction::LeftToRight);
    label(fmt::format("Glimmer Frame {}", kVersion), Face::Regular, 12, palette::text_muted);
    const char* link = "Open-source licenses";
    const ImVec2 size = text_size(link, Face::Regular, 12);
    const Rect r = place(size);
    const ImGuiID id = id_from_text(link);
    // Keeps a press that is held over several frames alive even when the item is not added in one
    // of them.
    ImGui::KeepAliveID(id);
    bool hovered = false, held = false;
    bool pressed = false;
    // When the item is not added, the flags stay false: the text is still painted, without
    // underline or reaction.
    if (add_control_item(ImRect(r.min, r.max), id)) pressed = ImGui::ButtonBehavior(ImRect(r.min, r.max), id, &hovered, &held);
    const Color32 colour = palette::accent;  // the theme's link colour
    paint_text(ImGui::GetWindowDrawList(), r.min, link, Face::Regular, 12, colour);
    if (hovered) {
        ImGui::GetWindowDrawList()->AddLine(ImVec2(r.min.x, r.max.y), ImVec2(r.max.x, r.max.y), colour.u32());
    }
    hand_cursor_if(hovered);
    probe_report(ProbedWidget{"link", WidgetKind::Button, link, {}, {}, true, r, id, {}});
    if (pressed) app.licenses_open = true;
}

void settings_window_body(App& app, const EngineStatus& status, bool& apply_requested) {
    // Without the copies below, an effect or scene changed outside this window would count as an
    // edit and enable Apply.
    Settings& draft = app.settings_draft;
    // Changed elsewhere while the window is open: taken from the settings in force.
    draft.effects = status.settings.effects;
    draft.last_phone = status.settings.last_phone;
    draft.last_phone_id = status.settings.last_phone_id;
    draft.scenes = status.settings.scenes;

    section_caption("Virtual camera");
    size_row(draft);
    chip_row<std::uint32_t>("Frame rate", draft.fps, {{30u, "30"}, {60u, "60"}});
    help("Video from the phone is scaled to fit this size, so changing the phone's resolution never breaks your "
         "video call.");
    space(6);
    device_row(draft);
    switch_row("Use the GPU to decode", draft.hw_decode);

    space(6);
    section_caption("Microphone");
    microphone_section(draft, status);

    space(6);
    section_caption("Captures");
    captures_section(app);

    space(6);
    section_caption("Startup");
    switch_row("Connect to a phone automatically", draft.auto_connect);
    // Autostart is not part of the draft, so it neither enables Apply nor waits for it.
    setting_row("Start when I log in", [&] { write_autostart_entry(app.autostart_on, app.autostart_error); });
    if (app.autostart_error) label(*app.autostart_error, Face::Regular, 12, palette::error_red);
    if (app.tray_handle)
        switch_row("Keep running in the tray when closed", draft.close_to_tray);
    else
        help("No system tray found on this desktop, so closing the window quits the app.");

    space(10);
    divider();
    section_caption("Paired phones");
    paired_phones_section(app, status);
    {
        RowScope row(Direction::LeftToRight);
        if (secondary_button("Pair a phone").clicked) {
            // Only marks the window closed; the rest of the body is still drawn in this frame.
            app.settings_open = false;
            start_qr_pairing(app.engine_handle);
        }
    }

    space(10);
    // Comes after all the sections, so the comparison includes edits made in this frame.
    apply_row(app, status, apply_requested);
    space(10);
    about_row(app);
}

}  // namespace glimmerframe
