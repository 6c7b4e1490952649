// The side panel beside the preview: its tabs, the virtual-camera card, the
// camera controls, looks and adjustments, and the background effects.
#pragma once

#include "engine/status.h"

namespace glimmerframe {

struct App;

// The background panel's thumbnails, texts, chooser thread and blur strength.
struct BackgroundPanelState {
    float blur_strength = 0.6f;
};

// What the side panel keeps between frames, the background's part aside.
struct SidePanelState {};

void side_panel(App& app, const EngineStatus& status);

}  // namespace glimmerframe
