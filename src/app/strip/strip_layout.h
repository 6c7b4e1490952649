// The strip's frame contents: the capture and scenes sections side by side
// on wide strips, stacked on narrow ones, and the capture section around
// the capture row (header with "See all", message line).
#pragma once

#include "app/theme.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

inline constexpr float kWideStripWidth = 1000.0f;

struct StripLayout {
    bool wide = false;
    float column_width = 0;  // each section's width
};

// From the width available inside the frame.
StripLayout strip_layout_for(float width);

// Called by the preview panel inside the strip frame it drew (outer edges).
void strip_panel(const Rect& frame, App& app, const EngineStatus& status);

void capture_section(App& app, const EngineStatus& status, float width);

// The scenes half of the strip.
void scenes_section(App& app, const EngineStatus& status, float width);

}  // namespace glimmerframe
