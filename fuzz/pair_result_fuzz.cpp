/*
 * Takes arbitrary bytes through parse_pair_result, with pair_result_json supplied to write results
 * back.
 */
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glimmerframe;
    fuzz::round_trip<PairResult>(data, size, [](std::string_view p) { return parse_pair_result(p); }, pair_result_json);
    return 0;
}
