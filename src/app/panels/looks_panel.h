// The Effects tab: the seven looks with their live previews, the four
// adjustments and Reset; the Background section is background_panel.h.
// Edits go to the engine at once and are saved once they are finished.
#pragma once

#include <optional>
#include <string>

#include "app/gui_context.h"
#include "app/theme.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

// The effects the tab shows and edits: the dragged ones, else the saved ones.
const Effects& effects_in_force(const App& app, const EngineStatus& status);

// "25", "-40", "0": the field × 100, half away from zero.
std::string adjustment_text(float field);
// A slider value v stored as v / 100.
float adjustment_field(double slider_value);
// Whether Reset has anything to undo.
bool reset_enabled(const Effects& effects);

// Picture height of a tile: width / max(aspect, 0.1), half away from zero.
float tile_picture_height(float tile_width, float aspect);
// A selectable tile with a picture (or the placeholder fill) and a label.
Response picture_tile(const std::optional<TextureHandle>& picture, std::string_view label, bool selected,
                      float tile_width, float aspect);

// set_effects with the app's engine; a failed save goes to the user.
void put_effects_in_force(App& app, Effects effects, bool save);

void effects_tab(App& app, const EngineStatus& status);

}  // namespace glimmerframe
