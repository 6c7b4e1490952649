/*
 * Rescales a row of separate Y, U and V cells into interleaved YUY2 values by table-driven byte
 * shuffles. build_shuffle_table turns the taps of a size pair into window starts, shuffle controls
 * and weights for each block, and shuffle_across replays them on a row without looking at the taps
 * again. Both work in whole blocks of 16 values, so the end of a row that fills no block is not
 * produced here.
 */
#include "media/background/rescale_shuffle.h"

#include <algorithm>

#include "media/vector_paths.h"

namespace glimmerframe {

namespace {

constexpr size_t kBlock = 16;
constexpr uint8_t kNone = 0x80;  // a shuffle index that gives 0

}  // namespace

void build_shuffle_table(CompositeScratch::ShuffleTable& t, size_t sw, size_t width, const ScaleTap* cols) {
    // The table is kept while both sizes stay the same, and so is a verdict of unusable. cols is
    // not compared, so it must depend on nothing but the two sizes.
    if (t.from == sw && t.to == width) return;
    t.from = sw;
    t.to = width;
    const size_t blocks = 2 * width / kBlock;
    // Per block: three window starts, six controls (Y, U, V for the first cell, then for the
    // second) and 16 weights.
    t.base.assign(3 * blocks, 0);
    t.control.assign(6 * kBlock * blocks, kNone);
    t.weight.assign(kBlock * blocks, 0);
    t.usable = true;
    for (size_t k = 0; k < blocks && t.usable; ++k) {
        int32_t* base = t.base.data() + 3 * k;
        uint8_t* control = t.control.data() + 6 * kBlock * k;
        bool seen[3] = {false, false, false};
        for (size_t i = 0; i < kBlock; ++i) {
            const size_t j = k * kBlock + i, x = j / 2;
            // Y for even values; U for the first pixel of a pair, V for the second.
            const size_t plane = j % 2 == 0 ? 0 : x % 2 == 0 ? 1 : 2;
            const size_t first = plane * sw + cols[x].first;
            if (!seen[plane]) {
                seen[plane] = true;
                base[plane] = static_cast<int32_t>(first);  // taps only move right
            }
            const size_t offset = first - static_cast<size_t>(base[plane]);
            // Both cells must lie in the 16-byte window, so 14 is the last offset that fits. At
            // half the width, 8 pixels have offsets 0, 2 .. 14 and pass; at a third they reach 21
            // and fail.
            if (offset + 1 >= kBlock) {
                t.usable = false;
                break;
            }
            // The second cell is always the next byte: with weight 0 (at the
            // edge) it counts for nothing, as in the gather.
            control[plane * kBlock + i] = static_cast<uint8_t>(offset);
            control[(3 + plane) * kBlock + i] = static_cast<uint8_t>(offset + 1);
            t.weight[j] = static_cast<uint16_t>(cols[x].weight);
        }
        for (size_t p = 0; p < 3; ++p) {
            if (!seen[p]) base[p] = static_cast<int32_t>(p * sw);
        }
    }
}

#if defined(GF_AVX2_PATHS)
namespace {

// The bytes the three windows give by three shuffle controls.
__attribute__((target("avx2"))) inline __m128i pick(__m128i y, __m128i u, __m128i v, const __m128i* c) {
    // Each output byte is picked by one control and is 0 under the other two, so OR merges the
    // planes.
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(y, _mm_loadu_si128(c)), _mm_shuffle_epi8(u, _mm_loadu_si128(c + 1))),
                        _mm_shuffle_epi8(v, _mm_loadu_si128(c + 2)));
}

}  // namespace

__attribute__((target("avx2"))) size_t shuffle_across(const uint8_t* row, const CompositeScratch::ShuffleTable& t,
                                                     uint16_t* out) {
    const size_t blocks = t.weight.size() / kBlock;
    const __m128i zero = _mm_setzero_si128();
    for (size_t k = 0; k < blocks; ++k) {
        const int32_t* base = t.base.data() + 3 * k;
        const auto* c = reinterpret_cast<const __m128i*>(t.control.data() + 6 * kBlock * k);
        // Each load reads 16 bytes even if the cells end sooner, hence the room needed after V.
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[0]));
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[1]));
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[2]));
        const __m128i a = pick(y, u, v, c), b = pick(y, u, v, c + 3);
        for (int h = 0; h < 2; ++h) {
            const __m128i a16 = h ? _mm_unpackhi_epi8(a, zero) : _mm_unpacklo_epi8(a, zero);
            const __m128i b16 = h ? _mm_unpackhi_epi8(b, zero) : _mm_unpacklo_epi8(b, zero);
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.weight.data() + kBlock * k + 8 * h));
            // 256 a + w (b - a) lies in 0 .. 65280, so 16-bit wrapping is exact.
            const __m128i r = _mm_add_epi16(_mm_slli_epi16(a16, 8), _mm_mullo_epi16(w, _mm_sub_epi16(b16, a16)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kBlock * k + 8 * h), r);
        }
    }
    return blocks * kBlock;
}
#else
size_t shuffle_across(const uint8_t*, const CompositeScratch::ShuffleTable&, uint16_t*) { return 0; }
#endif

}  // namespace glimmerframe
