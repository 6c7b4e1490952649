// Feeds arbitrary bytes to the mDNS message parser; whatever it accepts must
// encode again and parse back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/mdns/message.h"

using namespace glimmerframe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = mdns::parse_message(std::span<const uint8_t>(data, size));
    if (!parsed) return 0;
    for (const auto* section : {&parsed->answers, &parsed->authorities, &parsed->additionals})
        for (const auto& r : *section) (void)mdns::parse_txt(r.txt);
    auto encoded = mdns::encode_message(*parsed, 1 << 20);
    if (!encoded) return 0;  // e.g. a compressed message that grows past its limits uncompressed
    auto again = mdns::parse_message(*encoded);
    if (encoded->size() <= mdns::kMaxMessageSize && !again) abort();
    if (again) {
        const auto& a = *parsed;
        const auto& b = *again;
        if (a.questions != b.questions || a.answers != b.answers || a.authorities != b.authorities ||
            a.additionals != b.additionals)
            abort();
    }
    return 0;
}
