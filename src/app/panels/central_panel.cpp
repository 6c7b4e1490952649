/*
 * Defines central_panel with an empty body: calling it draws nothing.
 */
#include "app/panels/central_panel.h"

#include "app/app.h"

namespace glimmerframe {

void central_panel(App&, const EngineStatus&) {}

}  // namespace glimmerframe
