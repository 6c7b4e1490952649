// The settings window's body.
#pragma once

#include "engine/status.h"

namespace glimmerframe {

struct App;

// What the settings window keeps between frames, the draft aside.
struct SettingsWindowState {};

void settings_window_body(App& app, const EngineStatus& status, bool& apply_requested);

}  // namespace glimmerframe
