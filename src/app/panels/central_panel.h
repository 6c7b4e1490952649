// The central area: the live picture, its waiting and connecting screens,
// its notices and overlays.
#pragma once

#include "engine/status.h"

namespace glimmerframe {

struct App;

// What the central panel keeps between frames.
struct PreviewPanelState {};

void central_panel(App& app, const EngineStatus& status);

}  // namespace glimmerframe
