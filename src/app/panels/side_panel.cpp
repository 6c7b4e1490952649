#include "app/panels/side_panel.h"

#include "app/app.h"

namespace glimmerframe {

void side_panel(App&, const EngineStatus&) {}

}  // namespace glimmerframe
