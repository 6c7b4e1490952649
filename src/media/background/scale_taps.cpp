// The fixed parts of the pixel work, made once per size or strength: the
// taps of a linear rescale, the curve that shapes a scaled mask and the
// box kernel of the blur.
#include <algorithm>
#include <cmath>

#include "media/background/composite.h"

// Exact single-precision results need every operation rounded on its own.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace glimmerframe {

const std::vector<ScaleTap>& ScaleTaps::of(uint64_t n, uint64_t m) {
    if (n != from || m != to) {
        build_scale_taps(n, m, taps);
        from = n;
        to = m;
    }
    return taps;
}

void build_scale_taps(uint64_t n, uint64_t m, std::vector<ScaleTap>& taps) {
    if (n == 0 || m == 0) {
        taps.clear();
        return;
    }
    taps.resize(m);
    // 64-bit arithmetic for any real picture (both below 2^24 cells keeps
    // (2i + 1) * n * 256 below 2^57), 128-bit beyond.
    auto fill = [&](auto zero) {
        using U = decltype(zero);
        for (uint64_t i = 0; i < m; ++i) {
            const U p = (static_cast<U>(2 * i + 1) * n * 256) / (2 * static_cast<U>(m));
            const U d = p < 128 ? 0 : p - 128;
            const U first = d / 256;
            ScaleTap t;
            if (first + 1 >= n) {
                t.first = t.second = static_cast<uint32_t>(n - 1);
                t.weight = 0;
            } else {
                t.first = static_cast<uint32_t>(first);
                t.second = static_cast<uint32_t>(first + 1);
                t.weight = static_cast<uint32_t>(d % 256);
            }
            taps[i] = t;
        }
    };
    if (n < (uint64_t{1} << 24) && m < (uint64_t{1} << 24)) {
        fill(uint64_t{0});
    } else {
        fill(static_cast<unsigned __int128>(0));
    }
}

const std::array<uint8_t, 256>& mask_curve() {
    static const std::array<uint8_t, 256> curve = [] {
        std::array<uint8_t, 256> c{};
        for (int v = 0; v < 256; ++v) {
            float t = std::clamp((static_cast<float>(v) - 51.0f) / 153.0f, 0.0f, 1.0f);
            float s = t * t * (3.0f - 2.0f * t);
            c[v] = static_cast<uint8_t>(std::clamp(std::round(255.0f * s), 0.0f, 255.0f));
        }
        return c;
    }();
    return curve;
}

BoxKernel blur_kernel(float strength) {
    BoxKernel k;
    if (std::isnan(strength)) {
        k.radius = 1;
    } else {
        float s = std::clamp(strength, 0.0f, 1.0f);
        k.radius = static_cast<uint32_t>(std::round(s * 10.0f + 1.0f));
    }
    k.length = 2 * k.radius + 1;
    k.reciprocal = (65536 + k.radius) / k.length;
    return k;
}

}  // namespace glimmerframe
