// Debug texts of the phone's records, as the logs show them.
#pragma once

#include <string>

#include "records/wire.h"

namespace glimmerframe {

std::string state_debug_text(const State& state);
std::string audio_format_debug_text(const AudioFormat& format);

}  // namespace glimmerframe
