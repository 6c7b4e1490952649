// The process's peak resident memory, for tests that bound what hostile
// input may cost.
#pragma once

#include <cstdint>

namespace glimmerframe::testing {

// Starts a new peak at the current resident size (Linux clear_refs); false
// when the kernel refuses.
bool reset_peak_rss();
// The peak resident size since the last reset, in bytes (0 when unknown).
std::uint64_t peak_rss_bytes();
// The resident size now, in bytes (0 when unknown).
std::uint64_t current_rss_bytes();

}  // namespace glimmerframe::testing
