/*
 * Pairs parse_hello with hello_json, so both directions of Hello meet fuzzer input.
 */
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glimmerframe;
    fuzz::round_trip<Hello>(data, size, [](std::string_view p) { return parse_hello(p); }, hello_json);
    return 0;
}
