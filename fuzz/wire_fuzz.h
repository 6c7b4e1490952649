// Shared body of the wire-record fuzz targets: a reader must never crash,
// and a record it accepts must survive its writer (where it has one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/wire.h"

namespace glimmerframe::fuzz {

template <typename R, typename Read>
void read_only(const std::uint8_t* data, std::size_t size, Read read) {
    auto r = read(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r.ok() && r.error().text().find(" at line ") == std::string::npos) std::abort();
}

template <typename R, typename Read, typename Write>
void round_trip(const std::uint8_t* data, std::size_t size, Read read, Write write) {
    auto r = read(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r.ok()) {
        if (r.error().text().find(" at line ") == std::string::npos) std::abort();
        return;
    }
    std::vector<std::uint8_t> bytes = write(*r);
    auto again = read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!again.ok() || !(*again == *r)) std::abort();
}

}  // namespace glimmerframe::fuzz
