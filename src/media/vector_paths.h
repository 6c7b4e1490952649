// Which vector instructions the per-frame pixel loops use: the 256-bit
// forms where the processor has them, else the baseline ones.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define GF_AVX2_PATHS 1
#endif

namespace glimmerframe {

// True when the 256-bit loops may run.
bool use_avx2();

// Test seam: true makes the per-frame loops keep to the baseline vector
// instructions even on a processor that has wider ones, so that both forms
// can be checked on one machine. Not for use while frames are processed.
void use_baseline_vectors_for_tests(bool on);

}  // namespace glimmerframe
