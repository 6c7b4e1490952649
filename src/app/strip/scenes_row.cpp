/*
 * Draws the scene slots as a row in which each slot is a stored scene, a place to save one, or a
 * name field, and carries out what is clicked there. The phone's state is paired with the camera
 * it names, and without that pair scenes can be neither applied nor saved. Applying turns a scene
 * into a request the camera can meet and then stores its effects; saving goes the other way, from
 * state to scene. The strip state links the steps across frames: the applied slot, the key it is
 * compared with, and the slot being renamed.
 */
#include "app/strip/scenes_row.h"

#include <imgui_internal.h>

#include <cmath>
#include <cstring>

#include "app/app.h"
#include "app/bars.h"
#include "app/focus_order.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/panels/camera_requests.h"
#include "app/strip/strip_layout.h"
#include "app/strip/strip_widgets.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "base/text.h"
#include "engine/commands.h"

namespace glimmerframe {
namespace {

constexpr float kTileHeight = 56.0f;
constexpr float kTileRadius = 10.0f;
constexpr Color32 kAppliedFill{43, 38, 19};
// Includes the closing zero, so the field shows at most 255 bytes of a name.
constexpr std::size_t kNameBuffer = 256;

template <typename T>
T clamp_into(T value, const Range<T>& range) {
    // std::clamp is undefined when the lower bound exceeds the upper, so a range given backwards
    // is put in order first: 5 in a range of 10 to 2 stays 5.
    const T lo = std::min(range.min, range.max), hi = std::max(range.min, range.max);
    return std::clamp(value, lo, hi);
}

// A zoom range with a bound that is not a number clamps only by the other.
double clamp_zoom(double zoom, const Range<double>& range) {
    // Comparisons with NaN are false, so such a bound must not reach clamp_into. With min not a
    // number and max 5, a zoom of 7 becomes 5 and 0.2 stays.
    if (std::isnan(range.min) && std::isnan(range.max)) return zoom;
    if (std::isnan(range.min)) return std::min(zoom, range.max);
    if (std::isnan(range.max)) return std::max(zoom, range.min);
    return clamp_into(zoom, range);
}

bool lists(const std::vector<std::uint32_t>& rates, std::uint32_t fps) {
    return std::find(rates.begin(), rates.end(), fps) != rates.end();
}

std::uint64_t size_distance(const Format& f, const Scene& s) {
    // Unsigned values are subtracted smaller from larger, since the other way round would wrap.
    // From 1920 x 1080 to 1280 x 720 the distance is 640 + 360 = 1000; the 64-bit sum cannot
    // overflow.
    auto d = [](std::uint32_t a, std::uint32_t b) { return std::uint64_t(a > b ? a - b : b - a); };
    return d(f.width, s.width) + d(f.height, s.height);
}

std::optional<SceneKey> key_of(const std::optional<CurrentCamera>& current, const EngineStatus& status) {
    if (!current) return std::nullopt;
    // Made from the phone's state and the stored effects, the same two inputs as the keys kept on
    // saving and updating, so that the keys can be compared.
    return scene_key(current->state, status.settings.effects);
}

void scene_tile(App& app, std::size_t slot, const Scene& scene, float width,
                const std::optional<CurrentCamera>& current, const std::optional<SceneKey>& key,
                const EngineStatus& status) {
    StripState& strip = app.strip_state;
    const Rect r = place(ImVec2(width, kTileHeight));
    const TileHit h = tile_hit(r, ImGui::GetID("##scene"), current.has_value());
    // With no applied scene the optional is empty and equals no slot.
    const bool applied = strip.applied_scene == slot;
    // Needs both keys. Right after apply_scene the stored key is empty, so the tile reads as
    // applied, not modified, until a key is recorded.
    const bool modified = applied && strip.applied_key && key && *key != *strip.applied_key;
    const float o = current ? 1.0f : 0.5f;

    Color32 fill = palette::chip_fill, stroke = palette::surface_line;
    if (applied) fill = kAppliedFill, stroke = palette::accent;
    else if (h.hovered && current) fill = palette::icon_button_hover, stroke = palette::border_subtle;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, with_alpha(fill, o).u32(), kTileRadius);
    dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
                with_alpha(stroke, o).u32(), kTileRadius, 0, 1.0f);
    // The text has 12 px of padding on each side; a modified tile gives up 12 more so that a long
    // name ends before the dot.
    const std::string name = fitted_text(scene.name, Face::Semibold, 14, width - (modified ? 36 : 24));
    paint_text(dl, ImVec2(r.min.x + 12, r.min.y + 10), name, Face::Semibold, 14, with_alpha(palette::text_light, o));
    const std::string second = modified ? "Modified" : scene_summary(scene);
    paint_text(dl, ImVec2(r.min.x + 12, r.min.y + 31), second, Face::Regular, 12,
               with_alpha(applied ? palette::accent : palette::text_muted, o));
    if (modified) dl->AddCircleFilled(ImVec2(r.max.x - 12, r.min.y + 12), 3.5f, palette::accent.u32());

    const char* tip = current ? "Click to apply. Right-click (or Shift+F10) to update, rename or delete."
                              : "Connect a phone to use scenes.";
    if (h.hovered) hover_tooltip(tip);
    const std::string word = modified ? " modified" : applied ? " applied" : "";
    probe_report(ProbedWidget{"scene_tile", WidgetKind::RadioButton, "Scene " + scene.name + word, {}, applied,
                              current.has_value(), r, h.id, tip});
    if (h.primary && current) apply_scene(app, slot, scene, status);
    // Drawn without a phone too: an open menu stays, its update entry disabled.
    tile_popup("##scene_menu", r, h, 3, [&] { scene_tile_menu(app, current, scene, status, slot); });
}

void save_tile(App& app, std::size_t slot, float width, const std::optional<CurrentCamera>& current,
               const EngineStatus& status) {
    const Rect r = place(ImVec2(width, kTileHeight));
    const TileHit h = tile_hit(r, ImGui::GetID("##save"), current.has_value());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (h.hovered && current) dl->AddRectFilled(r.min, r.max, palette::icon_button_hover.u32(), kTileRadius);
    dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
                palette::border_subtle.u32(), kTileRadius, 0, 1.0f);
    const Color32 ink = current ? palette::text_muted : with_alpha(palette::text_dim, 0.6f);
    const char* text = "Save current";
    const ImVec2 ts = text_size(text, Face::Semibold, 13);
    // Centres the sign and the text as one group: 14 px for the plus, a gap of 6, then the text.
    const float x0 = r.center().x - (ts.x + 20) * 0.5f, cy = r.center().y;
    // The plus is laid out on a 24-unit grid and scaled to 14 px, so s is about 0.58. A 1.8-unit
    // stroke would be 1.05 px, and the lower limit raises it to 1.2.
    const float s = 14.0f / 24.0f, stroke = std::max(1.8f * s, 1.2f);
    const ImVec2 box(x0, cy - 7);
    dl->AddLine(ImVec2(box.x + 5 * s, box.y + 12 * s), ImVec2(box.x + 19 * s, box.y + 12 * s), ink.u32(), stroke);
    dl->AddLine(ImVec2(box.x + 12 * s, box.y + 5 * s), ImVec2(box.x + 12 * s, box.y + 19 * s), ink.u32(), stroke);
    paint_text(dl, ImVec2(x0 + 20, cy - ts.y * 0.5f), text, Face::Semibold, 13, ink);
    const char* tip = current ? "Saves the lens, video, picture and effects settings as a scene."
                              : "Connect a phone to save a scene.";
    if (h.hovered) hover_tooltip(tip);
    probe_report(ProbedWidget{"save_scene_tile", WidgetKind::Button, "Save current settings as a scene", {}, {},
                              current.has_value(), r, h.id, tip});
    if (h.primary && current) save_current_scene(app, slot, *current, status);
}

// The longest prefix of `text` that fits `capacity` bytes and ends on a
// character boundary.
std::size_t utf8_prefix_length(std::string_view text, std::size_t capacity) {
    if (text.size() <= capacity) return text.size();
    // text[end] is the first byte cut off. While it is a continuation byte (binary 10xxxxxx), its
    // character began earlier and the cut moves back. The three bytes of "aé" with a capacity of 2
    // give 1, just "a", not half of the é.
    std::size_t end = capacity;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

void rename_field(App& app, float width) {
    // Must be called only while a rename is open; scenes_section checks that first.
    auto& rename = *app.strip_state.rename;
    const Rect r = place(ImVec2(width, kTileHeight));
    char buffer[kNameBuffer] = {};
    // One byte less than the buffer, which starts zeroed, so the copied name is always terminated.
    const std::size_t shown = utf8_prefix_length(rename.second, sizeof buffer - 1);
    std::memcpy(buffer, rename.second.data(), shown);
    ImGui::SetCursorScreenPos(r.min);
    // Must use the same string and ID scope as the input field below, because the focus test and
    // the text painting find the field by this ID.
    const ImGuiID id = ImGui::GetID("##rename");
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // Typing starts at once; a field that just lost the focus keeps it lost.
    if (g.ActiveId != id && g.ActiveIdPreviousFrame != id) ImGui::SetKeyboardFocusHere();
    ImGui::PushItemWidth(width);
    const ImVec2 pad(12, std::max(0.0f, (kTileHeight - ImGui::GetFontSize()) * 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pad);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0));  // painted below, selected text dark on the accent
    const bool enter = ImGui::InputTextWithHint("##rename", "Scene name", buffer, sizeof buffer,
                                                ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::PopStyleColor();
    add_focus_stop();
    ImGui::PopStyleVar();
    ImGui::PopItemWidth();
    // This and IsItemEdited below ask about the item submitted last, so no other widget may come
    // between the field and them.
    const bool lost = ImGui::IsItemDeactivated();
    paint_field_text(id, r, pad, buffer);
    probe_report(ProbedWidget{"rename_field", WidgetKind::Label, "Scene name", {}, {}, true, r, id});
    // Only typing changes the name: a name longer than the field stays whole
    // until it is edited.
    if (ImGui::IsItemEdited()) rename.second = buffer;
    // Escape also takes the focus from the field, so it is tested before `lost`; otherwise
    // cancelling would store the name. finish_rename clears the optional that `rename` refers to,
    // so nothing may use it after this point.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) finish_rename(app, true);
    else if (enter || lost) finish_rename(app, false);
}

}  // namespace

// Empty without a phone, before its state is known, and when the state names a camera missing from
// the phone's list.
std::optional<CurrentCamera> current_camera(const EngineStatus& status) {
    if (!status.phone || !status.phone->state) return std::nullopt;
    const auto& cameras = status.phone->capabilities.cameras;
    auto it = std::find_if(cameras.begin(), cameras.end(),
                           [&](const Camera& c) { return c.id == status.phone->state->camera; });
    if (it == cameras.end()) return std::nullopt;
    return CurrentCamera{*status.phone->state, *it};
}

CameraRequest build_scene_request(const Scene& scene, const Capabilities& capabilities, const State& state) {
    const auto& cameras = capabilities.cameras;
    // A scene stores a position and a lens, not a camera id, so the camera is looked up by those.
    // If none matches, the one in use is taken.
    auto it = std::find_if(cameras.begin(), cameras.end(),
                           [&](const Camera& c) { return c.position == scene.position && c.lens == scene.lens; });
    if (it == cameras.end())
        it = std::find_if(cameras.begin(), cameras.end(), [&](const Camera& c) { return c.id == state.camera; });
    // Last resort when the phone does not list the camera in use either: a camera with only its id
    // set. It is declared here because `camera` may refer to it until the end.
    Camera in_use;
    in_use.id = state.camera;
    const Camera& camera = it != cameras.end() ? *it : in_use;

    CameraRequest request;
    request.camera = camera.id;
    // The scene's own size and rate stand when the camera lists no formats.
    request.width = scene.width;
    request.height = scene.height;
    request.fps = scene.fps;
    if (!camera.formats.empty()) {
        // The nearest size wins, and among equals a format that lists the scene's rate. For 1080p
        // at 60, with 720p, 1080p at 30 and 1080p at 60 listed, the choice moves from distance
        // 1000 to 0 and then to the third by its rate. On a full tie the earlier one stays.
        const Format* kept = &camera.formats.front();
        for (const Format& f : camera.formats) {
            const auto d = size_distance(f, scene), best = size_distance(*kept, scene);
            if (d < best || (d == best && lists(f.fps, scene.fps) && !lists(kept->fps, scene.fps))) kept = &f;
        }
        request.width = kept->width;
        request.height = kept->height;
        if (!kept->fps.empty()) {
            // A rate of 50 with 30 and 60 listed has gaps of 20 and 10 and becomes 60. At 45 the
            // gaps are equal and the one listed first stays.
            std::uint32_t nearest = kept->fps.front();
            auto gap = [&](std::uint32_t v) { return v > scene.fps ? v - scene.fps : scene.fps - v; };
            for (std::uint32_t v : kept->fps)
                if (gap(v) < gap(nearest)) nearest = v;
            request.fps = nearest;
        }
    }
    const auto& codecs = capabilities.codecs;
    // An empty list rules nothing out, so the scene's codec is kept. If codecs are listed and this
    // one is missing, the codec in use stays.
    request.codec = codecs.empty() || std::find(codecs.begin(), codecs.end(), scene.codec) != codecs.end()
                        ? scene.codec
                        : state.codec;
    request.bitrate = capabilities.bitrate ? clamp_into(scene.bitrate, *capabilities.bitrate) : scene.bitrate;
    // Zoom, torch and stabilization are filled in only when the camera offers them; otherwise they
    // stay as a new request has them. Mirror does not depend on the camera.
    if (camera.zoom) request.zoom = clamp_zoom(scene.zoom, *camera.zoom);
    if (has_feature(camera, "torch")) request.torch = scene.torch;
    if (has_feature(camera, "stabilization")) request.stabilization = scene.stabilization;
    request.mirror = scene.mirror;
    return request;
}

Scene scene_from_current(std::string name, const State& state, const Camera& camera, const Effects& effects) {
    Scene scene;
    scene.name = std::move(name);
    // Position and lens are stored in place of the camera's id; build_scene_request searches by
    // them when the scene is applied.
    scene.position = camera.position;
    scene.lens = camera.lens;
    scene.codec = state.codec;
    scene.bitrate = state.bitrate;
    scene.zoom = state.zoom;
    scene.width = state.width;
    scene.height = state.height;
    scene.fps = state.fps;
    scene.torch = state.torch;
    scene.stabilization = state.stabilization;
    scene.mirror = state.mirror;
    scene.effects = effects;
    return scene;
}

std::string_view look_display_name(Look look) {
    switch (look) {
        case Look::Warm: return "Warm";
        case Look::Cool: return "Cool";
        case Look::BlackWhite: return "B&W";
        case Look::Vivid: return "Vivid";
        case Look::Studio: return "Studio";
        case Look::Fade: return "Fade";
        // Shares the return below with any value outside the enum. Without a default label, a
        // compiler can warn when a new look is not handled here.
        case Look::None: break;
    }
    return "Original";
}

std::string scene_summary(const Scene& scene) {
    // Only exactly 3840 x 2160 reads "4K"; other sizes show their height. 1920 x 1080 at 30 with
    // the warm look gives "1080p · 30 · Warm".
    const std::string resolution =
        scene.width == 3840 && scene.height == 2160 ? "4K" : std::to_string(scene.height) + "p";
    return resolution + " · " + std::to_string(scene.fps) + " · " + std::string(look_display_name(scene.effects.look));
}

// The way saving, renaming, updating and deleting reach the stored settings. A failed save is
// posted as a message and not returned, so callers go on to update the strip state in either case.
void edit_scene_slot(const EngineHandle& engine, StripState& strip, std::size_t slot,
                     const std::function<void(SceneSlot&)>& change) {
    if (Status saved = edit_scene(*engine.state, slot, change); !saved.ok()) post_settings_save_error(strip, saved.error());
}

void apply_scene(App& app, std::size_t slot, const Scene& scene, const EngineStatus& status) {
    const std::optional<CurrentCamera> current = current_camera(status);
    if (!current) return;
    send_camera_settings(app.engine_handle, build_scene_request(scene, status.phone->capabilities, current->state));
    // Drops an effects change still pending from the look previews, which could otherwise replace
    // the scene's effects.
    app.look_previews.pending_effects.reset();
    Status saved = set_effects(*app.engine_handle.state, *app.engine_handle.effects, scene.effects, true);
    StripState& strip = app.strip_state;
    if (!saved.ok()) post_settings_save_error(strip, saved.error());
    strip.applied_scene = slot;
    strip.applied_at = StripClock::now();
    // The phone has only just been sent the request, so a key taken now would describe its old
    // state and the tile would soon read as modified. applied_at records when the wait for a
    // settled state began.
    strip.applied_key.reset();
}

void save_current_scene(App& app, std::size_t slot, const CurrentCamera& current, const EngineStatus& status) {
    StripState& strip = app.strip_state;
    // Slots count from 0 and names from 1: slot 0 becomes "Scene 1".
    const std::string name = "Scene " + std::to_string(slot + 1);
    Scene scene = scene_from_current(name, current.state, current.camera, status.settings.effects);
    edit_scene_slot(app.engine_handle, strip, slot, [&](SceneSlot& s) { s = std::move(scene); });
    strip.applied_scene = slot;
    // Nothing to wait for, unlike in apply_scene: the scene was made from the present state, so
    // its key is known at once.
    strip.applied_at.reset();
    strip.applied_key = scene_key(current.state, status.settings.effects);
    // The name field replaces the tile from the next frame. The scene is already stored under the
    // default name, so cancelling the rename keeps it.
    strip.rename = std::make_pair(slot, name);
}

void finish_rename(App& app, bool cancelled) {
    StripState& strip = app.strip_state;
    if (!strip.rename) return;
    const std::size_t slot = strip.rename->first;
    const std::string text = std::move(strip.rename->second);
    // Cleared before any of the checks, so each way out closes the field and a second call returns
    // at the top.
    strip.rename.reset();
    const std::string name(trim(text));
    // A cancelled, blank or invalid name leaves the stored one as it is.
    if (cancelled || name.empty() || !is_valid_utf8(name)) return;
    // Compares the text before trimming, so a stored name with outer spaces is not rewritten just
    // because its field was opened and closed.
    if (scene_name(*app.engine_handle.state, slot) == text) return;  // not edited: nothing to store
    edit_scene_slot(app.engine_handle, strip, slot, [&](SceneSlot& s) {
        // The slot may be empty by now, and then there is no scene to name.
        if (s) s->name = name;
    });
}

void update_scene(App& app, std::size_t slot, const std::string& name, const CurrentCamera& current,
                  const EngineStatus& status) {
    StripState& strip = app.strip_state;
    // Replaces everything but the name. As the scene now equals the present state, the slot
    // becomes the applied one with its key set at once.
    Scene updated = scene_from_current(name, current.state, current.camera, status.settings.effects);
    edit_scene_slot(app.engine_handle, strip, slot, [&](SceneSlot& s) { s = std::move(updated); });
    strip.applied_scene = slot;
    strip.applied_at.reset();
    strip.applied_key = scene_key(current.state, status.settings.effects);
}

void delete_scene(App& app, std::size_t slot) {
    StripState& strip = app.strip_state;
    // Empties the slot and does not remove it from the list: applied_scene and rename hold slot
    // numbers, which must keep meaning the same scenes.
    edit_scene_slot(app.engine_handle, strip, slot, [](SceneSlot& s) { s.reset(); });
    if (strip.applied_scene == slot) strip.applied_scene.reset();
}

void scene_tile_menu(App& app, const std::optional<CurrentCamera>& current, const Scene& scene,
                     const EngineStatus& status, std::size_t slot) {
    const float width = std::max(200.0f, ImGui::GetContentRegionAvail().x);
    // The entry is drawn disabled without a camera; the second test of `current` guards the
    // dereference below.
    if (menu_entry("Update with current settings", width, current.has_value()) && current) {
        update_scene(app, slot, scene.name, *current, status);
        ImGui::CloseCurrentPopup();
    }
    if (menu_entry("Rename", width)) {
        // Takes the whole name, even if the field can show only part of it. scenes_section then
        // draws the field in place of the tile.
        app.strip_state.rename = std::make_pair(slot, scene.name);
        ImGui::CloseCurrentPopup();
    }
    if (menu_entry("Delete", width, true, palette::error_red)) {
        delete_scene(app, slot);
        ImGui::CloseCurrentPopup();
    }
}

void scenes_section(App& app, const EngineStatus& status, float width) {
    section_caption("Scenes");
    const std::optional<CurrentCamera> current = current_camera(status);
    const std::optional<SceneKey> key = key_of(current, status);
    // Four tiles with three gaps of 8 px between them: a width of 424 gives 100 each. The spacing
    // pushed below must match these gaps.
    const float tile = std::floor((width - 24.0f) / 4.0f);
    const std::vector<SceneSlot>& scenes = status.settings.scenes;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
    {
        // The inner block ends the row while the 8 px spacing is still in force; the style is
        // restored after it.
        RowScope row(current_row_direction().value_or(Direction::LeftToRight), kTileHeight);
        for (std::size_t i = 0; i < scenes.size(); ++i) {
            // Tiles use fixed names such as "##scene" and "##save"; the slot number keeps their
            // IDs apart.
            ImGui::PushID(static_cast<int>(i));
            const auto& rename = app.strip_state.rename;
            // Tested before the slot's content, because a slot being renamed usually holds a scene
            // and would otherwise be drawn as a tile.
            if (rename && rename->first == i) rename_field(app, tile);
            else if (scenes[i]) scene_tile(app, i, *scenes[i], tile, current, key, status);
            else save_tile(app, i, tile, current, status);
            ImGui::PopID();
        }
    }
    ImGui::PopStyleVar();
}

}  // namespace glimmerframe
