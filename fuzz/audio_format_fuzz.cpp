/*
 * Feeds arbitrary bytes to parse_audio_format alone; no writer is passed for AudioFormat.
 */
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glimmerframe;
    fuzz::read_only<AudioFormat>(data, size, [](std::string_view p) { return parse_audio_format(p); });
    return 0;
}
