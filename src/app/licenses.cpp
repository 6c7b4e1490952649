#include "app/licenses.h"

namespace glimmerframe {

void licenses_window_body() {}

}  // namespace glimmerframe
