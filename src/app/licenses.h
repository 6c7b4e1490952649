// The open-source licences window.
#pragma once

namespace glimmerframe {

void licenses_window_body();

}  // namespace glimmerframe
