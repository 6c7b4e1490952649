#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/wire.h"

// A pong's "t" reader must never crash, whatever the phone sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)glimmerframe::parse_pong_time(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
