#include "app/app.h"
#include "app/strip/strip_layout.h"

namespace glimmerframe {

void scenes_section(App&, const EngineStatus&, float) { section_caption("Scenes"); }

}  // namespace glimmerframe
