/*
 * Draws a row with a record button, a snapshot button and picture tiles for the captures held in
 * the strip state. Clicks are acted on in the same call that draws the widget, after drawing, so
 * their effect shows from the next frame. The recorder is asked each frame whether it runs, and no
 * copy of that answer is kept here. A snapshot click only leaves a flag and a request time behind;
 * nothing here waits for the picture. Labels, opacities, sizes and crops come from functions of
 * plain numbers.
 */
#include "app/strip/capture_row.h"

#include <cmath>
#include <numbers>

#include <imgui_internal.h>

#include "app/app.h"
#include "app/fonts.h"
#include "app/icons.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/strip/capture_pump.h"
#include "app/strip/file_programs.h"
#include "app/strip/strip_widgets.h"
#include "app/strip/tile_menu.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "base/text.h"
#include "engine/commands.h"
#include "engine/session_media.h"
#include "media/recorder.h"

namespace glimmerframe {
namespace {

// Also a lower bound in capture_row_height, so a change here can move everything below the row.
constexpr float kButtonHeight = 40.0f;
constexpr float kLabelSize = 14.0f;
constexpr float kTileRadius = 8.0f;
// capture_tile opens the popup under this name and gallery closes it, so both must use the same
// string.
constexpr const char* kTileMenu = "##tile_menu";

void record_button(App& app, bool capture_ready) {
    // The status carries the start time as its second member. Without a recording `elapsed` stays
    // empty, which selects the "Record" label and the steady dot.
    const auto running = recording_status(*app.engine_handle.recorder);
    std::optional<std::chrono::nanoseconds> elapsed;
    if (running) elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     elapsed_since(running->second, StripClock::now()));
    // Only starting needs capture_ready; a running recording can be stopped without it.
    const bool enabled = running || capture_ready;
    const std::string text = record_button_label(elapsed);
    const ImVec2 ts = text_size(text, Face::Semibold, kLabelSize);
    // The 52 px are 36 to the left of the text, where the dot sits, and 16 to its right. The
    // button therefore changes width with its label.
    const Rect r = place(ImVec2(ts.x + 52, kButtonHeight));
    const TileHit h = tile_hit(r, ImGui::GetID("##record"), enabled);
    const float m = enabled ? 1.0f : 0.4f;

    Color32 fill = palette::chip_fill, border = palette::surface_line;
    // The red border of a running recording wins over the hover colours.
    if (running) border = palette::error_red;
    else if (h.hovered && capture_ready) fill = palette::icon_button_hover, border = palette::border_subtle;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Translucent colours are drawn straight: the same picture as premultiplied c x m.
    dl->AddRectFilled(r.min, r.max, with_alpha(fill, m).u32(), 10.0f);
    dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
                with_alpha(border, m).u32(), 10.0f, 0, 1.0f);
    const float cy = r.center().y;
    paint_icon(dl, Rect{ImVec2(r.min.x + 14, cy - 7), ImVec2(r.min.x + 28, cy + 7)}, Icon::Dot,
               with_alpha(palette::error_red, record_dot_alpha(elapsed, enabled)));
    // Half the text height can end in a fraction; floor puts the text on a whole pixel row.
    paint_text(dl, ImVec2(r.min.x + 36, std::floor(cy - ts.y * 0.5f)), text, Face::Semibold, kLabelSize,
               with_alpha(palette::text_light, m));
    hand_cursor_if(h.hovered);
    if (h.hovered && !enabled) hover_tooltip("Connect a phone to record.");
    // The reported name leaves out the running time, so it changes between two values and not
    // every second.
    probe_report(ProbedWidget{"record_button", WidgetKind::Button, running ? "Stop recording" : "Record", {}, {},
                              enabled, r, h.id, enabled ? "" : "Connect a phone to record."});
    if (h.primary) record_clicked(app);
}

void snapshot_button(App& app, bool capture_ready) {
    StripState& strip = app.strip_state;
    // One snapshot at a time: a second click must not replace the request time of the one still
    // pending.
    const bool may = !strip.snapshot_request && !strip.snapshot_thread && capture_ready;
    ImGui::BeginDisabled(!may);
    const bool clicked = icon_button(Icon::Photo, "Take snapshot").clicked;
    ImGui::EndDisabled();
    if (clicked && may) snapshot_clicked(strip, *app.engine_handle.preview, StripClock::now());
}

// No entry and an entry without a texture look the same, a plain fill in the same rectangle, so
// nothing shifts when the picture arrives.
void tile_picture(ImDrawList* dl, const Rect& r, const ThumbnailState* state) {
    const auto* texture = state ? std::get_if<TextureHandle>(state) : nullptr;
    if (!texture) {
        dl->AddRectFilled(r.min, r.max, col(palette::chip_fill), kTileRadius);
        return;
    }
    // TileCrop lists u0, u1, v0, v1, while the draw call takes the corners (u0, v0) and (u1, v1).
    const TileCrop c = capture_tile_crop(texture->width, texture->height);
    dl->AddImageRounded(texture->id, r.min, r.max, ImVec2(c.u0, c.v0), ImVec2(c.u1, c.v1), IM_COL32_WHITE,
                        kTileRadius);
}

void play_badge(ImDrawList* dl, const Rect& r) {
    // 153 of 255 is 60 % black, which keeps the light icon readable on bright pictures.
    dl->AddCircleFilled(ImVec2(r.min.x + 12, r.max.y - 12), 8.0f, IM_COL32(0, 0, 0, 153));
    paint_icon(dl, Rect{ImVec2(r.min.x + 8, r.max.y - 16), ImVec2(r.min.x + 16, r.max.y - 8)}, Icon::Play,
               palette::text_light);
}

// Needs the ID scope that gallery pushes: "##tile" and the menu's name are the same for every
// capture and differ only through that scope.
void capture_tile(App& app, const CaptureEntry& entry, TileSize size) {
    StripState& strip = app.strip_state;
    // A file name may hold bytes that are not UTF-8. This cleaned copy is for display; the
    // thumbnail lookup and opening use entry.path.
    const std::string name = utf8_lossy(entry.path.filename().string());
    const Rect r = place(ImVec2(size.width, size.height));
    const TileHit h = tile_hit(r, ImGui::GetID("##tile"), true);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    auto found = strip.thumbnails.find(entry.path);
    tile_picture(dl, r, found == strip.thumbnails.end() ? nullptr : &found->second);
    dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
                col(h.hovered ? palette::border_subtle : palette::surface_line), kTileRadius, 0, 1.0f);
    if (entry.kind == CaptureKind::Recording) play_badge(dl, r);
    const std::string tooltip = name + "\nClick to open. Right-click (or Shift+F10) for more.";
    if (h.hovered) hover_tooltip(tooltip);
    probe_report(ProbedWidget{"capture_tile", WidgetKind::Button, "Open " + name, {}, {}, true, r, h.id, tooltip});

    if (h.primary) open_with_xdg_open(entry.path);
    tile_popup(kTileMenu, r, h, 3, [&] { capture_tile_menu(entry.path, strip, name); });
}

void gallery(App& app, float section_width) {
    // The loop walks a copy, so its references stay valid even if a menu action, which is given
    // the strip state, changes the list.
    const std::vector<CaptureEntry> captures = app.strip_state.captures;
    // Each tile, its menu and what the menu does belong to the capture's path,
    // not to its place in the list, which changes at every new capture. The
    // path's bytes are hashed as they are ("###" in a name means nothing here).
    std::vector<ImGuiID> scopes;
    // Without captures the loop draws nothing, but the popup check at the end still runs, with an
    // empty list of scopes.
    if (captures.empty()) label("Recordings and snapshots appear here.", Face::Regular, 12.0f, palette::text_dim);
    const TileSize size = capture_tile_size(section_width);
    for (const CaptureEntry& entry : captures) {
        const std::string& bytes = entry.path.native();
        scopes.push_back(ImHashData(bytes.data(), bytes.size(), ImGui::GetCurrentWindow()->IDStack.back()));
        // Pushes the hash as it is, without hashing it again, so the value kept in `scopes` is
        // exactly the one the tile's IDs are built on.
        ImGui::PushOverrideID(scopes.back());
        capture_tile(app, entry, size);
        ImGui::PopID();
    }
    close_tile_popup_unless_opened_from(kTileMenu, scopes);
}

}  // namespace

std::string record_button_label(std::optional<std::chrono::nanoseconds> elapsed) {
    if (!elapsed) return "Record";
    // The cast drops the fraction and a negative time counts as zero: 125.9 s gives 125 and reads
    // "Stop  02:05". Nanoseconds in 64 bits allow at most nine digits of minutes, which fits the
    // buffer.
    const auto secs = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(*elapsed).count(), 0);
    char text[48];
    std::snprintf(text, sizeof text, "Stop  %02lld:%02lld", static_cast<long long>(secs / 60),
                  static_cast<long long>(secs % 60));
    return text;
}

float record_dot_alpha(std::optional<std::chrono::nanoseconds> elapsed, bool enabled) {
    const float m = enabled ? 1.0f : 0.4f;
    if (!elapsed) return m;
    const double t = std::chrono::duration<double>(*elapsed).count();
    // |cos(pi t)| repeats every second: at t = 0 the factor is 1, at 0.25 about 0.87, at 0.5 it is
    // 0.55. The time stays a double, since a float would lose the fraction in a long recording.
    return static_cast<float>((0.55 + 0.45 * std::abs(std::cos(std::numbers::pi * t))) * m);
}

float capture_row_height(float section_width) {
    // The frame height takes part so that a large font cannot outgrow the row. Tiles pass the 40
    // px button from a section width of 614, where they are 65 wide and 41 high.
    return std::max({kButtonHeight, capture_tile_size(section_width).height, ImGui::GetFrameHeight()});
}

TileSize capture_tile_size(float section_width) {
    // Six tiles, as many as kListedCaptures, share what is left after 224 px. A section of 800
    // gives 576 / 6 = 96 wide and 60 high; below 488 the width stays at 44, from 896 on at 112.
    const float w = std::floor(std::min(112.0f, std::max(44.0f, (section_width - 224.0f) / 6.0f)));
    return {w, std::round(w / 1.6f)};
}

TileCrop capture_tile_crop(std::uint32_t texture_width, std::uint32_t texture_height) {
    // A height of 0 counts as 1, which avoids a division by zero. For 1920 x 1080, a is 1.78 and u
    // runs from 0.05 to 0.95; for 1080 x 1920, a is 0.5625 and v runs from about 0.32 to 0.68. At
    // exactly 1.6 the whole picture is used.
    const float a = float(texture_width) / float(std::max<std::uint32_t>(texture_height, 1));
    if (a > 1.6f) return {0.5f - 0.8f / a, 0.5f + 0.8f / a, 0.0f, 1.0f};
    return {0.0f, 1.0f, 0.5f - a / 3.2f, 0.5f + a / 3.2f};
}

Status start_recording_from_window(const EngineHandle& engine) {
    // A local copy: the absolute folder is used for this recording and the stored setting keeps
    // its text. A missing or blank folder is passed on unchanged.
    Settings settings = current_settings(*engine.state);
    if (settings.captures_dir && !is_blank(*settings.captures_dir))
        settings.captures_dir = absolute_path(*settings.captures_dir).string();
    return start_recording(settings, *engine.link, *engine.recorder, [&] { ask_for_key_frame(engine); });
}

void record_clicked(App& app) {
    Recorder& recorder = *app.engine_handle.recorder;
    if (recording_status(recorder)) {
        stop_recording(recorder);
        return;
    }
    Status started = start_recording_from_window(app.engine_handle);
    if (!started.ok())
        post_error_status(app.strip_state, "Couldn't start recording: " + started.error().to_string());
}

void snapshot_clicked(StripState& strip, PreviewSlot& preview, StripClock::time_point now) {
    (void)preview.take_snapshot();
    // Set after the slot has been emptied, so that a picture left from an earlier request is not
    // taken for the answer to this one.
    preview.snapshot_wanted = true;
    // Also marks the request as pending, which keeps the button disabled until this is cleared.
    strip.snapshot_request = now;
}

void capture_row(App& app, bool capture_ready, float section_width) {
    record_button(app, capture_ready);
    snapshot_button(app, capture_ready);
    place(ImVec2(4, 0));
    gallery(app, section_width);
}

}  // namespace glimmerframe
