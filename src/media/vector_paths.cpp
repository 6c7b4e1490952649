/*
 * Chooses the 256-bit loops only when the build has them, the processor reports AVX2 and the test
 * switch is off; the processor is asked once.
 */
#include "media/vector_paths.h"

#include <atomic>

namespace glimmerframe {

namespace {

std::atomic<bool> baseline_forced{false};

}  // namespace

bool use_avx2() {
#if defined(GF_AVX2_PATHS)
    static const bool available = __builtin_cpu_supports("avx2");
    return available && !baseline_forced.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void use_baseline_vectors_for_tests(bool on) { baseline_forced.store(on, std::memory_order_relaxed); }

}  // namespace glimmerframe
