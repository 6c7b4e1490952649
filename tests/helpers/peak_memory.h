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
std::uint64_t rss_bytes();
// Its two parts: anonymous memory (the heaps, thread stacks, buffers) and
// pages of mapped files (the code of the libraries loaded so far).
std::uint64_t anon_rss_bytes();
std::uint64_t file_rss_bytes();

// What glibc's allocator holds, over all its arenas: the bytes handed out
// and not freed, the bytes it keeps from the system (freed ones included),
// and how many arenas there are (threads get their own up to a limit).
struct MallocFigures {
    std::uint64_t in_use = 0;
    std::uint64_t held = 0;
    int arenas = 0;
};
MallocFigures malloc_figures();

}  // namespace glimmerframe::testing
