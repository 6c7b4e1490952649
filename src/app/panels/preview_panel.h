// The central area: the live picture, its waiting and connecting screens,
// its notices and overlays, and the room for the lens row and the strip.
#pragma once

#include "app/panels/preview_layout.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

// What the preview panel keeps between frames.
struct PreviewPanelState {
    // The set-up command went to the clipboard once; every set-up block says "Copied" from then on.
    bool command_copied = false;
};

void preview_panel(App& app, const EngineStatus& status);

}  // namespace glimmerframe
