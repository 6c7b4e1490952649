/*
 * Gives parse_pair_proof arbitrary bytes in the parsing direction only, with no writer.
 */
#include "wire_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace glimmerframe;
    fuzz::read_only<PairProof>(data, size, [](std::string_view p) { return parse_pair_proof(p); });
    return 0;
}
