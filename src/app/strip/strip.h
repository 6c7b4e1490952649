// The strip under the preview: scenes, recording, snapshots and captures.
#pragma once

#include "app/gui_context.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

// The scenes and captures strip.
struct StripState {};

// The strip's per-frame housekeeping (workers, captures listing).
void capture_pump(App& app, GuiContext& context, const EngineStatus& status);

}  // namespace glimmerframe
