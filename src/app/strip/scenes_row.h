// The scenes half of the strip: one tile per scene slot, applying a scene
// in one click, the applied and modified marks, "Save current" and renaming
// in place; and the edits of the engine's scene list they share with the
// scene tile menu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/strip/strip.h"
#include "engine/engine.h"

namespace glimmerframe {

struct App;

// The phone's camera in use, when its Capabilities list it.
struct CurrentCamera {
    State state;
    Camera camera;
};
std::optional<CurrentCamera> current_camera(const EngineStatus& status);

// The one camera request that applies `scene` to the phone as it is now.
CameraRequest build_scene_request(const Scene& scene, const Capabilities& capabilities, const State& state);

Scene scene_from_current(std::string name, const State& state, const Camera& camera, const Effects& effects);

// "4K · 30 · Original", "720p · 60 · Studio".
std::string scene_summary(const Scene& scene);
std::string_view look_display_name(Look look);

// Changes one slot of the engine's scenes under its lock and saves a copy of
// the settings afterwards; a failed save is shown on the strip.
void edit_scene_slot(const EngineHandle& engine, StripState& strip, std::size_t slot,
                     const std::function<void(SceneSlot&)>& change);

// A click on a scene tile with a current camera.
void apply_scene(App& app, std::size_t slot, const Scene& scene, const EngineStatus& status);
// A click on a "Save current" tile with a current camera.
void save_current_scene(App& app, std::size_t slot, const CurrentCamera& current, const EngineStatus& status);
// Ends a rename: Escape drops it; otherwise a non-blank trimmed name is stored.
void finish_rename(App& app, bool cancelled);

// The tile menu's entries: the slot takes the phone's present state and
// effects under its old name and becomes the applied one; or is emptied.
void update_scene(App& app, std::size_t slot, const std::string& name, const CurrentCamera& current,
                  const EngineStatus& status);
void delete_scene(App& app, std::size_t slot);

// The menu of a scene tile (update, rename, delete).
void scene_tile_menu(App& app, const std::optional<CurrentCamera>& current, const Scene& scene,
                     const EngineStatus& status, std::size_t slot);

}  // namespace glimmerframe
