#include "media/background/composite.h"
#include "media/background/rescale_shuffle.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/buffer_size.h"
#include "media/vector_paths.h"

// Exact single-precision results need every operation rounded on its own.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace glimmerframe {

namespace {

template <typename T>
void grow(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

inline uint8_t mix(uint32_t frame, uint32_t background, uint32_t m) {
    uint32_t t = m * frame + (255 - m) * background + 128;
    return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

#if defined(GF_AVX2_PATHS)
// blend_lines for the first multiple of 32 entries; returns how many.
__attribute__((target("avx2"))) size_t blend_lines_avx2(const uint16_t* a, const uint16_t* b,
                                                       uint32_t f, uint8_t* out, size_t n) {
    const __m256i wa = _mm256_set1_epi16(static_cast<int16_t>(256 - f));
    const __m256i wb = _mm256_set1_epi16(static_cast<int16_t>(f));
    const __m256i half = _mm256_set1_epi32(32768);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i res[2];
        for (int k = 0; k < 2; ++k) {
            const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 16 * k));
            const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 16 * k));
            const __m256i alo = _mm256_mullo_epi16(va, wa), ahi = _mm256_mulhi_epu16(va, wa);
            const __m256i blo = _mm256_mullo_epi16(vb, wb), bhi = _mm256_mulhi_epu16(vb, wb);
            const __m256i lo = _mm256_add_epi32(
                _mm256_add_epi32(_mm256_unpacklo_epi16(alo, ahi), _mm256_unpacklo_epi16(blo, bhi)), half);
            const __m256i hi = _mm256_add_epi32(
                _mm256_add_epi32(_mm256_unpackhi_epi16(alo, ahi), _mm256_unpackhi_epi16(blo, bhi)), half);
            // Unpacking and packing within lanes keeps the order.
            res[k] = _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
        }
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(res[0], res[1]),
                                                       _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
    }
    return i;
}
#endif

// out[i] = ((256 - f) * a[i] + f * b[i] + 32768) >> 16 for n entries.
void blend_lines(const uint16_t* a, const uint16_t* b, uint32_t f, uint8_t* out, size_t n) {
    size_t i = 0;
#if defined(GF_AVX2_PATHS)
    if (use_avx2()) i = blend_lines_avx2(a, b, f, out, n);
#endif
#if defined(__SSE2__)
    const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(256 - f));
    const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(f));
    const __m128i half = _mm_set1_epi32(32768);
    for (; i + 16 <= n; i += 16) {
        __m128i res[2];
        for (int k = 0; k < 2; ++k) {
            __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8 * k));
            __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 8 * k));
            __m128i alo = _mm_mullo_epi16(va, wa), ahi = _mm_mulhi_epu16(va, wa);
            __m128i blo = _mm_mullo_epi16(vb, wb), bhi = _mm_mulhi_epu16(vb, wb);
            __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(alo, ahi),
                                                     _mm_unpacklo_epi16(blo, bhi)),
                                       half);
            __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_unpackhi_epi16(alo, ahi),
                                                     _mm_unpackhi_epi16(blo, bhi)),
                                       half);
            res[k] = _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(res[0], res[1]));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(((256 - f) * a[i] + f * b[i] + 32768) >> 16);
}

// One box pass along a row of n values from `src` into `dst`. `line` holds
// the prefix sums of the edge-padded row; they wrap in 16 bits, which
// leaves every window difference exact (a window sums to less than 65536).
void box_line(const uint8_t* src, uint8_t* dst, size_t n, const BoxKernel& k, uint16_t* line,
              uint8_t* padded) {
    const size_t r = k.radius;
    // padded[j] = src[clamp(j - r)] for j in 0 .. n + 2r; line[0] = 0 and
    // line[j + 1] = padded[0] + ... + padded[j].
    const size_t len = n + 2 * r + 1;
    std::fill(padded, padded + r, src[0]);
    std::copy(src, src + n, padded + r);
    std::fill(padded + r + n, padded + len, src[n - 1]);
    line[0] = 0;
    size_t j = 0;
#if defined(__SSE2__)
    // Eight prefix sums at a time: shifted adds inside the register, then
    // the running total of everything before it.
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = zero;
    auto prefix = [&](__m128i x) {
        x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi16(x, carry);
        carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 3, 3, 3)),
                                  _MM_SHUFFLE(3, 3, 3, 3));
        return x;
    };
    for (; j + 16 <= len; j += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded + j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + j + 1), prefix(_mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + j + 9), prefix(_mm_unpackhi_epi8(v, zero)));
    }
#endif
    uint16_t sum = line[j];
    for (; j < len; ++j) line[j + 1] = sum = static_cast<uint16_t>(sum + padded[j]);
    // Output x sums padded[x .. x + 2r].
    const size_t window = k.length;
    const uint32_t q = k.reciprocal;
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i vq = _mm_set1_epi16(static_cast<int16_t>(q));
    for (; x + 16 <= n; x += 16) {
        __m128i res[2];
        for (int h = 0; h < 2; ++h) {
            __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x + 8 * h + window));
            __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x + 8 * h));
            __m128i s = _mm_sub_epi16(hi, lo);
            // (q * s + 32768) >> 16 = high half + top bit of the low half.
            __m128i ph = _mm_mulhi_epu16(s, vq);
            __m128i pl = _mm_mullo_epi16(s, vq);
            res[h] = _mm_add_epi16(ph, _mm_srli_epi16(pl, 15));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(res[0], res[1]));
    }
#endif
    for (; x < n; ++x) {
        uint32_t s = static_cast<uint16_t>(line[x + window] - line[x]);
        dst[x] = static_cast<uint8_t>((q * s + 32768) >> 16);
    }
}

// Box pass down the columns of a w x h plane into `dst`, all columns at once.
void box_columns(const uint8_t* src, uint8_t* dst, size_t w, size_t h, const BoxKernel& k,
                 uint16_t* sums) {
    const size_t r = k.radius;
    const uint32_t q = k.reciprocal;
    auto row = [&](ptrdiff_t y) {
        y = std::clamp<ptrdiff_t>(y, 0, static_cast<ptrdiff_t>(h) - 1);
        return src + static_cast<size_t>(y) * w;
    };
    std::fill(sums, sums + w, uint16_t{0});
    for (ptrdiff_t j = -static_cast<ptrdiff_t>(r); j <= static_cast<ptrdiff_t>(r); ++j) {
        const uint8_t* s = row(j);
        for (size_t c = 0; c < w; ++c) sums[c] = static_cast<uint16_t>(sums[c] + s[c]);
    }
    for (size_t y = 0; y < h; ++y) {
        uint8_t* out = dst + y * w;
        const uint8_t* add = row(static_cast<ptrdiff_t>(y + r + 1));
        const uint8_t* sub = row(static_cast<ptrdiff_t>(y) - static_cast<ptrdiff_t>(r));
        size_t c = 0;
#if defined(__SSE2__)
        const __m128i vq = _mm_set1_epi16(static_cast<int16_t>(q));
        const __m128i zero = _mm_setzero_si128();
        for (; c + 16 <= w; c += 16) {
            __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(add + c));
            __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + c));
            __m128i res[2];
            for (int hlf = 0; hlf < 2; ++hlf) {
                __m128i* p = reinterpret_cast<__m128i*>(sums + c + 8 * hlf);
                __m128i s = _mm_loadu_si128(p);
                __m128i ph = _mm_mulhi_epu16(s, vq);
                __m128i pl = _mm_mullo_epi16(s, vq);
                res[hlf] = _mm_add_epi16(ph, _mm_srli_epi16(pl, 15));
                __m128i a16 = hlf ? _mm_unpackhi_epi8(va, zero) : _mm_unpacklo_epi8(va, zero);
                __m128i s16 = hlf ? _mm_unpackhi_epi8(vs, zero) : _mm_unpacklo_epi8(vs, zero);
                _mm_storeu_si128(p, _mm_sub_epi16(_mm_add_epi16(s, a16), s16));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), _mm_packus_epi16(res[0], res[1]));
        }
#endif
        for (; c < w; ++c) {
            out[c] = static_cast<uint8_t>((q * sums[c] + 32768) >> 16);
            sums[c] = static_cast<uint16_t>(sums[c] + add[c] - sub[c]);
        }
    }
}

// Sums of one block (up to 4 x 4 pixels, c columns, nr rows starting at
// `row`) of a YUY2 frame; with an odd width the last pixel has Y and U only.
void block_sums(const uint8_t* row, size_t row_bytes, size_t nr, size_t c, uint32_t& y,
                uint32_t& u, uint32_t& v) {
    y = u = v = 0;
    for (size_t r = 0; r < nr; ++r, row += row_bytes) {
        for (size_t i = 0; i < c; ++i) {
            y += row[2 * i];
            (i % 2 == 0 ? u : v) += row[2 * i + 1];
        }
    }
}

// Mean of 4 x 4 blocks of a YUY2 frame into the quarter-size Y, U, V planes.
void reduce_frame(const uint8_t* frame, size_t width, size_t height, size_t sw, size_t sh,
                  CompositeScratch& s) {
    const size_t row_bytes = 2 * width;
    const size_t full = width / 4;
    for (size_t by = 0; by < sh; ++by) {
        const size_t nr = std::min<size_t>(4, height - 4 * by);
        const uint8_t* rows = frame + 4 * by * row_bytes;
        uint8_t* oy = s.planes[0].data() + by * sw;
        uint8_t* ou = s.planes[1].data() + by * sw;
        uint8_t* ov = s.planes[2].data() + by * sw;
        auto full_blocks = [&](auto rows_constant) {
            // A compile-time row count turns the divisions into multiplications.
            constexpr uint32_t n = decltype(rows_constant)::value;
            constexpr uint32_t ny = n * 4, nc = n * 2;
            auto store = [&](size_t bx, uint32_t y, uint32_t u, uint32_t v) {
                oy[bx] = static_cast<uint8_t>((y + ny / 2) / ny);
                ou[bx] = static_cast<uint8_t>((u + nc / 2) / nc);
                ov[bx] = static_cast<uint8_t>((v + nc / 2) / nc);
            };
            size_t bx = 0;
#if defined(__SSE2__)
            // Two blocks per 16 bytes: byte sums of the Y, U and V positions
            // of each 8-byte half.
            const __m128i my = _mm_set1_epi16(0x00ff);
            const __m128i mu = _mm_set1_epi64x(0x0000ff000000ff00LL);
            const __m128i mv = _mm_set1_epi64x(static_cast<long long>(0xff000000ff000000ULL));
            const __m128i zero = _mm_setzero_si128();
            for (; bx + 2 <= full; bx += 2) {
                __m128i sy = zero, su = zero, sv = zero;
                const uint8_t* p = rows + 8 * bx;
                for (uint32_t r = 0; r < n; ++r, p += row_bytes) {
                    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                    sy = _mm_add_epi64(sy, _mm_sad_epu8(_mm_and_si128(x, my), zero));
                    su = _mm_add_epi64(su, _mm_sad_epu8(_mm_and_si128(x, mu), zero));
                    sv = _mm_add_epi64(sv, _mm_sad_epu8(_mm_and_si128(x, mv), zero));
                }
                store(bx, _mm_cvtsi128_si32(sy), _mm_cvtsi128_si32(su), _mm_cvtsi128_si32(sv));
                store(bx + 1, _mm_extract_epi16(sy, 4), _mm_extract_epi16(su, 4),
                      _mm_extract_epi16(sv, 4));
            }
#endif
            for (; bx < full; ++bx) {
                uint32_t y, u, v;
                block_sums(rows + 8 * bx, row_bytes, n, 4, y, u, v);
                store(bx, y, u, v);
            }
        };
        switch (nr) {
            case 1: full_blocks(std::integral_constant<uint32_t, 1>{}); break;
            case 2: full_blocks(std::integral_constant<uint32_t, 2>{}); break;
            case 3: full_blocks(std::integral_constant<uint32_t, 3>{}); break;
            default: full_blocks(std::integral_constant<uint32_t, 4>{}); break;
        }
        if (full < sw) {
            // Last block column of c = 1..3 pixels: fewer samples; with no V
            // sample (c = 1) the block takes the V of the block to its left.
            const size_t c = width - 4 * full;
            uint32_t y, u, v;
            block_sums(rows + 8 * full, row_bytes, nr, c, y, u, v);
            const uint32_t ny = static_cast<uint32_t>(nr * c);
            const uint32_t nu = static_cast<uint32_t>(nr * ((c + 1) / 2));
            const uint32_t nv = static_cast<uint32_t>(nr * (c / 2));
            oy[full] = static_cast<uint8_t>((y + ny / 2) / ny);
            ou[full] = static_cast<uint8_t>((u + nu / 2) / nu);
            if (nv > 0) {
                ov[full] = static_cast<uint8_t>((v + nv / 2) / nv);
            } else {
                ov[full] = full > 0 ? ov[full - 1] : 128;
            }
        }
    }
}

#if defined(GF_AVX2_PATHS)
// The across step for the first multiple of 16 output bytes of a row; each
// gather fetches a source cell and its right neighbour at once (the
// neighbour counts for nothing where the weight is 0, as at the edge).
__attribute__((target("avx2"))) size_t rescale_across_avx2(const uint8_t* row, const int32_t* index,
                                                          const int32_t* weight, uint16_t* out, size_t n) {
    const __m256i low = _mm256_set1_epi32(0xff);
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        __m256i v[2];
        for (int k = 0; k < 2; ++k) {
            const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + j + 8 * k));
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + j + 8 * k));
            const __m256i g = _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), idx, 1);
            const __m256i a = _mm256_and_si256(g, low);
            const __m256i b = _mm256_and_si256(_mm256_srli_epi32(g, 8), low);
            // (256 - w) * a + w * b, at most 65280
            v[k] = _mm256_add_epi32(_mm256_slli_epi32(a, 8), _mm256_mullo_epi32(w, _mm256_sub_epi32(b, a)));
        }
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v[0], v[1]), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), packed);
    }
    return j;
}

// The gather table of a row rescaled from sw cells to `width` pixels,
// kept per size: in YUY2 layout from the three planes side by side
// (`yuy2`), or one value per pixel from a single row.
void gather_table(CompositeScratch::GatherTable& t, size_t sw, size_t width, const ScaleTap* cols, bool yuy2) {
    if (t.from == sw && t.to == width && !t.index.empty()) return;
    const size_t n = yuy2 ? 2 * width : width;
    t.index.resize(n);
    t.weight.resize(n);
    for (size_t j = 0; j < n; ++j) {
        const size_t x = yuy2 ? j / 2 : j;
        const size_t plane = !yuy2 || j % 2 == 0 ? 0 : x % 2 == 0 ? 1 : 2;
        t.index[j] = static_cast<int32_t>(plane * sw + cols[x].first);
        t.weight[j] = static_cast<int32_t>(cols[x].weight);
    }
    t.from = sw;
    t.to = width;
}

// Copies `parts` rows of sw cells side by side into the padded source row
// and rescales it with the gather table; returns how many values were done.
size_t gather_across(CompositeScratch& s, CompositeScratch::GatherTable& t,
                     std::initializer_list<const uint8_t*> parts, size_t sw, uint16_t* out) {
    grow(s.source_row, parts.size() * sw + 4);  // a gather reads 4 bytes from its last cell
    uint8_t* row = s.source_row.data();
    for (const uint8_t* p : parts) row = std::copy(p, p + sw, row);
    return rescale_across_avx2(s.source_row.data(), t.index.data(), t.weight.data(), out, t.index.size());
}
#endif

// Rescales source row `r` of the three planes across to the output width,
// in YUY2 layout, before the final vertical step.
void rescale_across(CompositeScratch& s, size_t sw, size_t r, size_t width, const ScaleTap* cols,
                    uint16_t* out) {
    const uint8_t* py = s.planes[0].data() + r * sw;
    const uint8_t* pu = s.planes[1].data() + r * sw;
    const uint8_t* pv = s.planes[2].data() + r * sw;
    auto lerp = [](const uint8_t* p, const ScaleTap& t) {
        return static_cast<uint16_t>((256 - t.weight) * p[t.first] + t.weight * p[t.second]);
    };
    size_t x = 0;
#if defined(GF_AVX2_PATHS)
    if (use_avx2() && 3 * sw < size_t{INT32_MAX} - 8) {
        build_shuffle_table(s.blur_shuffle, sw, width, cols);
        if (s.blur_shuffle.usable) {
            grow(s.source_row, 3 * sw + 16);  // a window reads 16 bytes from its first cell
            uint8_t* row = std::copy(py, py + sw, s.source_row.data());
            std::copy(pv, pv + sw, std::copy(pu, pu + sw, row));
            x = shuffle_across(s.source_row.data(), s.blur_shuffle, out) / 4 * 2;  // whole pixel pairs
        } else {
            gather_table(s.blur_gather, sw, width, cols, true);
            x = gather_across(s, s.blur_gather, {py, pu, pv}, sw, out) / 4 * 2;
        }
    }
#endif
    for (; x + 1 < width; x += 2) {
        const ScaleTap& a = cols[x];
        const ScaleTap& b = cols[x + 1];
        out[2 * x] = lerp(py, a);
        out[2 * x + 1] = lerp(pu, a);
        out[2 * x + 2] = lerp(py, b);
        out[2 * x + 3] = lerp(pv, b);
    }
    if (x < width) {
        out[2 * x] = lerp(py, cols[x]);
        out[2 * x + 1] = lerp(pu, cols[x]);
    }
}

// The two rescaled source lines an output row blends (or anything else
// made per source row), made by `fill` when they are not the ones kept from
// the previous row.
template <typename T, typename Fill>
std::pair<const T*, const T*> source_lines(std::array<std::vector<T>, 2>& kept, std::array<uint64_t, 2>& kept_row,
                                           const ScaleTap& t, Fill&& fill) {
    if (kept_row[0] != t.first) {
        if (kept_row[1] == t.first) {
            std::swap(kept[0], kept[1]);
            std::swap(kept_row[0], kept_row[1]);
        } else {
            fill(t.first, kept[0].data());
            kept_row[0] = t.first;
        }
    }
    if (t.second == t.first) return {kept[0].data(), kept[0].data()};
    if (kept_row[1] != t.second) {
        fill(t.second, kept[1].data());
        kept_row[1] = t.second;
    }
    return {kept[0].data(), kept[1].data()};
}

constexpr size_t kMaskRun = 64;
enum MaskRun : uint8_t { kMaskMixed, kMaskLow, kMaskHigh };

}  // namespace

bool scale_mask(std::span<const uint8_t> mask, uint64_t mask_width, uint64_t mask_height,
                uint64_t width, uint64_t height, std::span<uint8_t> out,
                CompositeScratch& s) {
    uint64_t mask_bytes = 0, out_bytes = 0;
    if (mask_width == 0 || mask_height == 0 || width == 0 || height == 0) return false;
    if (!buffer_bytes(mask_width, mask_height, 1, mask_bytes) || mask.size() < mask_bytes) return false;
    if (!buffer_bytes(width, height, 1, out_bytes) || out.size() < out_bytes) return false;
    if (mask_width > UINT32_MAX || mask_height > UINT32_MAX) return false;

    const ScaleTap* columns = s.mask_columns.of(mask_width, width).data();
    const ScaleTap* rows = s.mask_rows.of(mask_height, height).data();
    for (auto& line : s.across) grow(line, width);
    s.across_row = {UINT64_MAX, UINT64_MAX};
    const auto& curve = mask_curve();
    auto fill = [&](uint64_t r, uint16_t* line) {
        const uint8_t* m = mask.data() + r * mask_width;
        uint64_t x = 0;
#if defined(GF_AVX2_PATHS)
        if (use_avx2() && mask_width < uint64_t{INT32_MAX} - 8) {
            gather_table(s.mask_gather, mask_width, width, columns, false);
            x = gather_across(s, s.mask_gather, {m}, mask_width, line);
        }
#endif
        for (; x < width; ++x) {
            const ScaleTap& ct = columns[x];
            line[x] = static_cast<uint16_t>((256 - ct.weight) * m[ct.first] + ct.weight * m[ct.second]);
        }
    };
    // Cells of at most 54 (or at least 201) interpolate to values the curve
    // maps to 0 (or 255) whatever the weights: runs of output pixels whose
    // source cells in both rows all lie on one side are filled directly.
    const size_t runs = (width + kMaskRun - 1) / kMaskRun;
    for (auto& kinds : s.mask_runs) grow(kinds, runs);
    s.mask_runs_row = {UINT64_MAX, UINT64_MAX};
    auto classify = [&](uint64_t r, uint8_t* kinds) {
        const uint8_t* m = mask.data() + r * mask_width;
        for (size_t k = 0; k < runs; ++k) {
            const size_t x0 = k * kMaskRun, x1 = std::min<size_t>(x0 + kMaskRun, width);
            // Taps only move right, so these bound every cell of the run.
            const auto [lo, hi] = std::minmax_element(m + columns[x0].first, m + columns[x1 - 1].second + 1);
            kinds[k] = *hi <= 54 ? kMaskLow : *lo >= 201 ? kMaskHigh : kMaskMixed;
        }
    };
    auto shape = [&](uint8_t* o, size_t x, size_t end) {
#if defined(__SSE2__)
        // Within a mixed run, stretches that the curve maps to 0 or 255 as
        // a whole still skip the lookups.
        const __m128i low = _mm_set1_epi8(54), high = _mm_set1_epi8(static_cast<char>(201));
        for (; x + 16 <= end; x += 16) {
            __m128i* p = reinterpret_cast<__m128i*>(o + x);
            const __m128i v = _mm_loadu_si128(p);
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, low), low)) == 0xffff) {
                _mm_storeu_si128(p, _mm_setzero_si128());
            } else if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, high), high)) == 0xffff) {
                _mm_storeu_si128(p, _mm_set1_epi8(-1));
            } else {
                for (int i = 0; i < 16; ++i) o[x + i] = curve[o[x + i]];
            }
        }
#endif
        for (; x < end; ++x) o[x] = curve[o[x]];
    };
    for (uint64_t y = 0; y < height; ++y) {
        const ScaleTap& rt = rows[y];
        // Not a structured binding: clang 14 cannot capture one in a lambda.
        const auto kinds = source_lines(s.mask_runs, s.mask_runs_row, rt, classify);
        const uint8_t* ka = kinds.first;
        const uint8_t* kb = kinds.second;
        auto kind = [&](size_t k) { return ka[k] == kb[k] ? ka[k] : uint8_t{kMaskMixed}; };
        uint8_t* o = out.data() + y * width;
        for (size_t k = 0; k < runs;) {
            const uint8_t first = kind(k);
            size_t end = k + 1;
            while (end < runs && kind(end) == first) ++end;
            const size_t x0 = k * kMaskRun, x1 = std::min<size_t>(end * kMaskRun, width);
            if (first != kMaskMixed) {
                std::fill(o + x0, o + x1, first == kMaskLow ? 0 : 255);
            } else {
                const auto lines = source_lines(s.across, s.across_row, rt, fill);
                blend_lines(lines.first + x0, lines.second + x0, rt.weight, o + x0, x1 - x0);
                shape(o, x0, x1);
            }
            k = end;
        }
    }
    return true;
}

namespace {

// The blurred quarter-size planes of a frame, and the taps that scale them
// back up. The caller has checked the sizes.
void blur_planes(const uint8_t* frame, uint64_t width, uint64_t height, float strength,
                 CompositeScratch& s) {
    const BoxKernel k = blur_kernel(strength);
    const size_t sw = (width + 3) / 4, sh = (height + 3) / 4;
    for (auto& p : s.planes) grow(p, sw * sh);
    grow(s.plane_swap, sw * sh);
    grow(s.line, std::max(sw, sh) + 2 * k.radius + 2);
    grow(s.padded, sw + 2 * k.radius + 1);

    reduce_frame(frame, width, height, sw, sh, s);

    for (auto& plane : s.planes) {
        for (int pass = 0; pass < 3; ++pass) {
            for (size_t y = 0; y < sh; ++y) {
                box_line(plane.data() + y * sw, s.plane_swap.data() + y * sw, sw, k,
                         s.line.data(), s.padded.data());
            }
            box_columns(s.plane_swap.data(), plane.data(), sw, sh, k, s.line.data());
        }
    }

    s.blur_columns.of(sw, width);
    s.blur_rows.of(sh, height);
    for (auto& line : s.across) grow(line, 2 * width);
    s.across_row = {UINT64_MAX, UINT64_MAX};
}

// Calls `row(y, first, second, weight)` with the two rescaled source lines
// that output row y of the blur blends; `wanted(y)` says whether row y is
// needed at all.
template <typename Wanted, typename Row>
void blurred_rows(CompositeScratch& s, uint64_t width, uint64_t height, Wanted&& wanted, Row&& row) {
    const size_t sw = (width + 3) / 4;
    const ScaleTap* columns = s.blur_columns.taps.data();
    auto fill = [&](uint64_t r, uint16_t* line) { rescale_across(s, sw, r, width, columns, line); };
    for (uint64_t y = 0; y < height; ++y) {
        if (!wanted(y)) continue;
        const ScaleTap& t = s.blur_rows.taps[y];
        const auto lines = source_lines(s.across, s.across_row, t, fill);
        row(y, lines.first, lines.second, t.weight);
    }
}

}  // namespace

bool blur_background(std::span<const uint8_t> frame, uint64_t width, uint64_t height,
                     float strength, std::span<uint8_t> out, CompositeScratch& s) {
    uint64_t bytes = 0;
    if (width == 0 || height == 0) return false;
    if (!buffer_bytes(width, height, 2, bytes) || frame.size() < bytes || out.size() < bytes) {
        return false;
    }
    blur_planes(frame.data(), width, height, strength, s);
    const size_t row_bytes = 2 * width;
    blurred_rows(
        s, width, height, [](uint64_t) { return true; },
        [&](uint64_t y, const uint16_t* a, const uint16_t* b, uint32_t f) {
            blend_lines(a, b, f, out.data() + y * row_bytes, row_bytes);
        });
    return true;
}

bool blur_background(std::span<const uint8_t> frame, uint64_t width, uint64_t height,
                     float strength, std::span<uint8_t> out) {
    CompositeScratch scratch;
    return blur_background(frame, width, height, strength, out, scratch);
}

namespace {

#if defined(__SSE2__)
// Per-byte weights for 8 pixels (16 frame bytes): Y0 and Y1 by their own
// mask values, U and V by the rounded mean of the pair.
inline void pair_weights(const uint8_t* m, __m128i& first, __m128i& second) {
    const __m128i mk = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(m));
    const __m128i even = _mm_and_si128(mk, _mm_set1_epi16(0x00ff));
    const __m128i odd = _mm_srli_epi16(mk, 8);
    const __m128i avg = _mm_avg_epu16(even, odd);
    const __m128i a = _mm_unpacklo_epi16(even, avg);
    const __m128i c = _mm_unpacklo_epi16(odd, avg);
    first = _mm_unpacklo_epi32(a, c);
    second = _mm_unpackhi_epi32(a, c);
}
#endif

#if defined(GF_AVX2_PATHS)
// mix_pixels for the first multiple of 16 pixels; returns how many.
__attribute__((target("avx2"))) size_t mix_pixels_avx2(uint8_t* f, const uint8_t* b,
                                                      const uint8_t* m, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i all = _mm256_set1_epi16(255);
    const __m256i round = _mm256_set1_epi16(128);
    size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        __m128i w0, w1, w2, w3;
        pair_weights(m + x, w0, w1);
        pair_weights(m + x + 8, w2, w3);
        // Unpacking bytes works within 128-bit lanes: the low halves hold
        // frame bytes 0-7 and 16-23, the high halves 8-15 and 24-31.
        const __m256i w[2] = {_mm256_set_m128i(w2, w0), _mm256_set_m128i(w3, w1)};
        const __m256i vf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + 2 * x));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * x));
        __m256i res[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i ff = h ? _mm256_unpackhi_epi8(vf, zero) : _mm256_unpacklo_epi8(vf, zero);
            const __m256i bb = h ? _mm256_unpackhi_epi8(vb, zero) : _mm256_unpacklo_epi8(vb, zero);
            __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(w[h], ff),
                                         _mm256_mullo_epi16(_mm256_sub_epi16(all, w[h]), bb));
            t = _mm256_add_epi16(t, round);
            res[h] = _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(f + 2 * x), _mm256_packus_epi16(res[0], res[1]));
    }
    return x;
}
#endif

// Mixes n pixels starting on a pixel pair: frame and background hold 2n
// bytes, mask n bytes.
void mix_pixels(uint8_t* f, const uint8_t* b, const uint8_t* m, size_t n) {
    size_t x = 0;
#if defined(GF_AVX2_PATHS)
    if (use_avx2()) x = mix_pixels_avx2(f, b, m, n);
#endif
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i all = _mm_set1_epi16(255);
    const __m128i round = _mm_set1_epi16(128);
    for (; x + 8 <= n; x += 8) {
        __m128i w[2];
        pair_weights(m + x, w[0], w[1]);
        const __m128i vf = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + 2 * x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * x));
        __m128i res[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i ff = h ? _mm_unpackhi_epi8(vf, zero) : _mm_unpacklo_epi8(vf, zero);
            const __m128i bb = h ? _mm_unpackhi_epi8(vb, zero) : _mm_unpacklo_epi8(vb, zero);
            __m128i t = _mm_add_epi16(_mm_mullo_epi16(w[h], ff),
                                      _mm_mullo_epi16(_mm_sub_epi16(all, w[h]), bb));
            t = _mm_add_epi16(t, round);
            res[h] = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(f + 2 * x), _mm_packus_epi16(res[0], res[1]));
    }
#endif
    for (; x + 1 < n; x += 2) {
        uint32_t m0 = m[x], m1 = m[x + 1], mc = (m0 + m1 + 1) / 2;
        uint8_t* p = f + 2 * x;
        const uint8_t* q = b + 2 * x;
        p[0] = mix(p[0], q[0], m0);
        p[1] = mix(p[1], q[1], mc);
        p[2] = mix(p[2], q[2], m1);
        p[3] = mix(p[3], q[3], mc);
    }
    if (x < n) {
        // A lone last pixel (odd width): Y and U by its own mask value.
        f[2 * x] = mix(f[2 * x], b[2 * x], m[x]);
        f[2 * x + 1] = mix(f[2 * x + 1], b[2 * x + 1], m[x]);
    }
}

}  // namespace

uint64_t composite_person(std::span<uint8_t> frame, std::span<const uint8_t> background,
                          std::span<const uint8_t> scaled_mask, uint64_t width, uint64_t rows) {
    if (width == 0 || width > std::numeric_limits<size_t>::max() / 2) return 0;
    const uint64_t row_bytes = 2 * width;
    rows = std::min({rows, frame.size() / row_bytes, background.size() / row_bytes,
                     scaled_mask.size() / width});
    if (rows == 0) return 0;
    if (width % 2 == 0) {
        // Pairs never straddle rows: mix the whole block in one run.
        mix_pixels(frame.data(), background.data(), scaled_mask.data(), rows * width);
    } else {
        for (uint64_t y = 0; y < rows; ++y) {
            mix_pixels(frame.data() + y * row_bytes, background.data() + y * row_bytes,
                       scaled_mask.data() + y * width, width);
        }
    }
    return rows;
}

namespace {

enum class Run : uint8_t { keep, background, mix };
constexpr size_t kRunPixels = 32;

// Mask 255 keeps the frame byte and 0 gives the background byte exactly,
// so runs of either need no mixing.
Run classify(const uint8_t* m, size_t n) {
    size_t i = 0;
    bool all_person = true, all_background = true;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(-1);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
        all_person = all_person && _mm_movemask_epi8(_mm_cmpeq_epi8(v, ones)) == 0xffff;
        all_background = all_background && _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) == 0xffff;
    }
#endif
    for (; i < n; ++i) {
        all_person = all_person && m[i] == 255;
        all_background = all_background && m[i] == 0;
    }
    return all_person ? Run::keep : all_background ? Run::background : Run::mix;
}

}  // namespace

bool blur_composite(std::span<uint8_t> frame, uint64_t width, uint64_t height, float strength,
                    std::span<const uint8_t> scaled_mask, CompositeScratch& s) {
    uint64_t bytes = 0, pixels = 0;
    if (width == 0 || height == 0) return false;
    if (!buffer_bytes(width, height, 2, bytes) || frame.size() < bytes) return false;
    if (!buffer_bytes(width, height, 1, pixels) || scaled_mask.size() < pixels) return false;
    // The planes are made from the whole frame before any row is mixed.
    blur_planes(frame.data(), width, height, strength, s);
    const size_t row_bytes = 2 * width;
    const size_t runs = (width + kRunPixels - 1) / kRunPixels;
    grow(s.blurred_row, row_bytes);
    grow(s.blocks, runs);
    uint8_t* line = s.blurred_row.data();
    uint8_t* kind = s.blocks.data();
    auto is = [&](size_t r, Run k) { return kind[r] == static_cast<uint8_t>(k); };
    auto wanted = [&](uint64_t y) {
        const uint8_t* m = scaled_mask.data() + y * width;
        bool any = false;
        for (size_t r = 0; r < runs; ++r) {
            const size_t x = r * kRunPixels;
            kind[r] = static_cast<uint8_t>(classify(m + x, std::min<size_t>(kRunPixels, width - x)));
            any = any || !is(r, Run::keep);
        }
        return any;
    };
    auto row = [&](uint64_t y, const uint16_t* a, const uint16_t* b, uint32_t f) {
        uint8_t* fr = frame.data() + y * row_bytes;
        const uint8_t* m = scaled_mask.data() + y * width;
        for (size_t r = 0; r < runs;) {
            if (is(r, Run::keep)) {
                ++r;
                continue;
            }
            // A stretch of runs that need the blur, made in one go, then
            // copied or mixed run by run.
            size_t end = r;
            while (end < runs && !is(end, Run::keep)) ++end;
            const size_t x0 = r * kRunPixels, x1 = std::min<size_t>(end * kRunPixels, width);
            blend_lines(a + 2 * x0, b + 2 * x0, f, line + 2 * x0, 2 * (x1 - x0));
            while (r < end) {
                size_t same = r;
                while (same < end && kind[same] == kind[r]) ++same;
                const size_t s0 = r * kRunPixels, s1 = std::min<size_t>(same * kRunPixels, width);
                if (is(r, Run::background)) {
                    std::copy(line + 2 * s0, line + 2 * s1, fr + 2 * s0);
                } else {
                    mix_pixels(fr + 2 * s0, line + 2 * s0, m + s0, s1 - s0);
                }
                r = same;
            }
        }
    };
    blurred_rows(s, width, height, wanted, row);
    return true;
}

}  // namespace glimmerframe
