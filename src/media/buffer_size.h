// The byte size of a picture buffer, checked for overflow.
#pragma once

#include <cstdint>
#include <cstddef>
#include <limits>

namespace glimmerframe {

// out = a * b * c; false when that does not fit in a size.
inline bool buffer_bytes(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& out) {
    std::uint64_t ab = 0;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &out)) return false;
    return out <= std::numeric_limits<std::size_t>::max();
}

}  // namespace glimmerframe
