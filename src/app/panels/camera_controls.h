// The phone's camera controls: the Video and Picture tabs of the side panel
// and the lens row under the preview. They keep no camera values: each frame
// shows the phone's latest State, and each change goes out as a partial
// request (see camera_requests.h).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "engine/status.h"

namespace glimmerframe {

struct App;

// The Video (side_tab 0) or Picture (1) tab.
void camera_tab(App& app, const EngineStatus& status);

void quality_preset_picker(const Camera& camera, const State& state, App& app);
void resolution_row(const State& state, const Camera& camera, App& app);
void stabilization_row(const State& state, App& app);
// The resolution drop-down's entries.
void phone_size_list(const Camera& camera, const State& state, App& app);

// The lens row under the preview; the preview panel works out the flags.
// `selection` is the current camera's index in `cameras`, when found.
void lens_picker(std::span<const Camera> cameras, std::optional<std::size_t> selection, const State& state,
                 App& app, bool light_offered, bool labels_shown, bool mic_shown);
// Light, Mirror and Mic, laid out from the row's right end leftwards.
void camera_chips(bool light_offered, const State& state, bool labels_shown, App& app, bool mic_shown);

// The width of the Mic chip's level bar for a microphone level: sqrt, at most 1.
float mic_level_fraction(std::optional<float> level);

}  // namespace glimmerframe
