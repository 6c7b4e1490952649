/*
 * Drives parse_error_msg with arbitrary bytes, paired with error_msg_json for the trip back.
 */
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glimmerframe;
    fuzz::round_trip<ErrorMsg>(data, size, [](std::string_view p) { return parse_error_msg(p); }, error_msg_json);
    return 0;
}
