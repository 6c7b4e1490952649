#include "app/settings_window.h"

#include "app/app.h"

namespace glimmerframe {

void settings_window_body(App&, const EngineStatus&, bool&) {}

}  // namespace glimmerframe
