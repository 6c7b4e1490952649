#include "app/strip/strip.h"

#include "app/app.h"

namespace glimmerframe {

void capture_pump(App&, GuiContext&, const EngineStatus&) {}

}  // namespace glimmerframe
