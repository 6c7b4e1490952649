/*
 * Turns effect settings into byte lookup tables and applies them to YUY2 frames in place; it also
 * converts frames to RGBA and shrinks them. The arithmetic on the settings is done once, when the
 * tables are built, so a frame costs lookups only. LiveEffects holds the current settings and
 * their tables under one mutex: a change builds new tables and swaps them in, while a reader takes
 * a shared reference and works on it without the lock. The conversion has AVX2, SSE2 and scalar
 * paths that do the same operations in the same order, so that they agree on every byte.
 */
#include "media/effects.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

// The tables must come out the same everywhere: every single-precision
// operation is rounded on its own.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/vector_paths.h"

namespace glimmerframe {

namespace {

// NaN needs its own test because clamp would let it through; infinities end at -1 or 1.
float adjustment(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f); }

uint8_t round_clamp(float v, float lo, float hi) {
    return static_cast<uint8_t>(std::clamp(std::round(v), lo, hi));
}

// Every multiplication is checked, so a size that wraps around throws here and does not lead to a
// buffer that is too small.
uint64_t frame_bytes(uint64_t width, uint64_t height, uint64_t per_pixel) {
    uint64_t n = 0;
    if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, per_pixel, &n) ||
        n > std::numeric_limits<size_t>::max()) {
        throw std::length_error("picture size too large");
    }
    return n;
}

// Joins the byte tables into two tables of 65536 entries, the first for Y with U, the second for Y
// with V. The index is the byte pair as a little-endian number: Y 16 with U 128 is entry 128 * 256
// + 16 = 32784, and the entry holds the two new bytes in the same order.
void build_pairs(EffectTables& t) {
    t.pairs.resize(2 * 65536);
    uint16_t* yu = t.pairs.data();
    uint16_t* yv = yu + 65536;
    for (unsigned second = 0; second < 256; ++second) {
        const unsigned u = unsigned{t.chroma_u[second]} << 8, v = unsigned{t.chroma_v[second]} << 8;
        for (unsigned first = 0; first < 256; ++first) {
            yu[first | second << 8] = static_cast<uint16_t>(t.luma[first] | u);
            yv[first | second << 8] = static_cast<uint16_t>(t.luma[first] | v);
        }
    }
}

// Fills the three byte tables and the background, but not the pairs. The user's adjustments are
// limited first, then the look adds its offsets, then the sums are limited again.
EffectTables make_tables(const Effects& effects) {
    EffectTables out;
    out.background = sanitize_background(effects.background);
    float b = adjustment(effects.brightness);
    float c = adjustment(effects.contrast);
    float s = adjustment(effects.saturation);
    float t = adjustment(effects.temperature);
    float f = 1.0f;
    switch (effects.look) {
        case Look::Warm:
            s += 0.05f;
            t += 0.35f;
            break;
        case Look::Cool:
            t += -0.35f;
            break;
        case Look::BlackWhite:
            // The user's saturation and warmth are dropped, not added to.
            c += 0.1f;
            s = 0.0f;
            t = 0.0f;
            // With f at 0 every chroma value lands on 128, which is grey.
            f = 0.0f;
            break;
        case Look::Vivid:
            c += 0.15f;
            s += 0.4f;
            break;
        case Look::Studio:
            b += 0.04f;
            c += 0.12f;
            s += 0.08f;
            break;
        case Look::Fade:
            b += 0.06f;
            c += -0.25f;
            s += -0.3f;
            break;
        case Look::None:
            break;
    }
    // A look can push a sum out of range: saturation 0.8 with Vivid gives 1.2, which becomes 1.
    b = std::clamp(b, -1.0f, 1.0f);
    c = std::clamp(c, -1.0f, 1.0f);
    s = std::clamp(s, -1.0f, 1.0f);
    t = std::clamp(t, -1.0f, 1.0f);

    // Only look none with all adjustments at 0: a look whose offsets the
    // user's adjustments cancel still gets studio levels.
    if (effects.look == Look::None && b == 0.0f && c == 0.0f && s == 0.0f && t == 0.0f && f == 1.0f) {
        // The tables are filled here too, so applying them gives back the same bytes, including
        // those outside the studio range that the formulas below would clamp.
        for (int i = 0; i < 256; ++i) {
            out.luma[i] = out.chroma_u[i] = out.chroma_v[i] = static_cast<uint8_t>(i);
        }
        out.identity = true;
        return out;
    }
    for (int i = 0; i < 256; ++i) {
        // Contrast turns around 125.5, the middle of 16 .. 235, and brightness shifts by up to 40.
        // With brightness 0.5 and contrast 0, 100 becomes 120; with contrast -1 and brightness 0,
        // every value becomes 126.
        out.luma[i] = round_clamp((static_cast<float>(i) - 125.5f) * (1.0f + c) + 125.5f + 40.0f * b,
                                  16.0f, 235.0f);
        // Saturation scales the distance from the neutral 128, then temperature moves U and V in
        // opposite directions. For 148 with s 0.5 and t 0.5, centred is 158, so U becomes 151 and
        // V 165.
        const float centred = static_cast<float>(i - 128) * f * (1.0f + s) + 128.0f;
        out.chroma_u[i] = round_clamp(centred - 14.0f * t, 16.0f, 240.0f);
        out.chroma_v[i] = round_clamp(centred + 14.0f * t, 16.0f, 240.0f);
    }
    out.identity = false;
    return out;
}

}  // namespace

EffectTables build_effect_tables(const Effects& effects) {
    // The pairs are copies of the byte tables, so they must be built last; a later change to the
    // byte tables alone would not reach them.
    EffectTables out = make_tables(effects);
    build_pairs(out);
    return out;
}

// Members are initialised in the order of their declaration, so effects_ must be declared before
// tables_, which is built from it.
LiveEffects::LiveEffects(const Effects& e)
    : effects_(sanitize_effects(e)),
      tables_(std::make_shared<const EffectTables>(build_effect_tables(effects_))) {}

std::shared_ptr<LiveEffects> make_live_effects(const Effects& effects) {
    return std::make_shared<LiveEffects>(effects);
}

void set_live_effects(LiveEffects& live, Effects effects) {
    // The slow part, building the tables, happens before the lock is taken, so readers wait for
    // two swaps at most. Both members change under one lock and therefore always match each other.
    Effects clean = sanitize_effects(effects);
    std::shared_ptr<const EffectTables> tables =
        std::make_shared<const EffectTables>(build_effect_tables(clean));
    {
        std::lock_guard lock(live.mutex_);
        std::swap(live.effects_, clean);
        std::swap(live.tables_, tables);
    }
    // The old value and reference are released here, outside the lock.
}

Effects current_effects(LiveEffects& live) {
    std::lock_guard lock(live.mutex_);
    return live.effects_;
}

// The returned reference keeps its tables alive and unchanged even if set_live_effects replaces
// them meanwhile. A caller should take it once per frame, or parts of the frame could get
// different effects. A separate call to current_effects may already see newer settings.
std::shared_ptr<const EffectTables> current_tables(LiveEffects& live) {
    std::lock_guard lock(live.mutex_);
    return live.tables_;
}

// Works on groups of four bytes, Y0 U Y1 V; one to three bytes left over at the end stay as they
// are. The identity flag is not looked at, since identity tables write back what they read.
void apply_effect_tables(const EffectTables& tables, std::span<uint8_t> frame) {
    const uint8_t* luma = tables.luma.data();
    const uint8_t* cu = tables.chroma_u.data();
    const uint8_t* cv = tables.chroma_v.data();
    uint8_t* p = frame.data();
    size_t groups = frame.size() / 4;
    // The pair index has Y in its low byte, which a plain load gives on little-endian machines
    // only. Tables without pairs take the byte loop below, with the same result.
    if (std::endian::native == std::endian::little && tables.pairs.size() == 2 * 65536) {
        // Two groups per 64-bit word, each group as two 16-bit pairs.
        const uint16_t* yu = tables.pairs.data();
        const uint16_t* yv = yu + 65536;
        for (; groups >= 2; groups -= 2, p += 8) {
            uint64_t v;
            // memcpy because the frame need not be aligned for a 64-bit load.
            std::memcpy(&v, p, 8);
            // From the lowest bits up, the word holds Y0 U, Y1 V, then the same for the second
            // group, so the tables alternate. The results go back to the positions they came from.
            const uint64_t r = uint64_t{yu[v & 0xffff]} | uint64_t{yv[(v >> 16) & 0xffff]} << 16 |
                               uint64_t{yu[(v >> 32) & 0xffff]} << 32 | uint64_t{yv[v >> 48]} << 48;
            std::memcpy(p, &r, 8);
        }
    }
    // After the fast path at most one group is left; without it this loop does them all.
    for (; groups > 0; --groups, p += 4) {
        const uint8_t y0 = luma[p[0]], u = cu[p[1]], y1 = luma[p[2]], v = cv[p[3]];
        p[0] = y0;
        p[1] = u;
        p[2] = y1;
        p[3] = v;
    }
}

namespace {

// Round half away from zero, then clamp, without branches (colours cross
// the limits too often for prediction). A negative value always ends at 0,
// so truncation towards zero serves it too.
inline uint8_t rgb_byte(float v) {
    // 254.5 truncates to 254, and its remainder of 0.5 adds 1 to give 255. For -3.7 the remainder
    // is -0.7, nothing is added, and -3 is raised to 0.
    int i = static_cast<int>(v);
    i += static_cast<int>(v - static_cast<float>(i) >= 0.5f);
    i = i < 0 ? 0 : i;
    return static_cast<uint8_t>(i > 255 ? 255 : i);
}

// One pixel from its luma and its pair's chroma bytes; the same operations
// in the same order as the vector code below.
inline void rgba_pixel(uint8_t y, uint8_t u, uint8_t v, uint8_t* o) {
    // The subtraction is done in int, so luma below 16 goes negative and ends as black. With
    // neutral chroma, Y 235 gives 219 * 1.164 = 254.9, so 255 in all three colours. The alpha byte
    // is left to the caller.
    const float yy = static_cast<float>(y - 16) * 1.164f;
    const float uu = static_cast<float>(u - 128), vv = static_cast<float>(v - 128);
    o[0] = rgb_byte(yy + 1.596f * vv);
    o[1] = rgb_byte(yy - 0.392f * uu - 0.813f * vv);
    o[2] = rgb_byte(yy + 2.017f * uu);
}

#if defined(__SSE2__)
// Rounds like rgb_byte but does not clamp; the saturating packs of the callers do that.
inline __m128i round_to_int(__m128 v) {
    const __m128i t = _mm_cvttps_epi32(v);
    const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
    // The comparison gives -1 where the fraction reaches one half.
    return _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f))));
}

// Four pixels (two whole groups) of a row into 16 RGBA bytes.
inline void rgba_four(const uint8_t* src, uint8_t* out) {
    // Reads exactly 8 bytes and writes 16.
    const __m128i zero = _mm_setzero_si128();
    // 32-bit lanes: Y in the low half, the group's U or V in the high half.
    const __m128i words = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)), zero);
    const __m128i luma = _mm_and_si128(words, _mm_set1_epi32(0xffff));
    const __m128i chroma = _mm_sub_epi32(_mm_srli_epi32(words, 16), _mm_set1_epi32(128));
    const __m128 yy = _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(luma, _mm_set1_epi32(16))), _mm_set1_ps(1.164f));
    // The chroma lanes are U0 V0 U1 V1. The shuffles repeat them as U0 U0 U1 U1 and V0 V0 V1 V1,
    // so both pixels of a group share its chroma.
    const __m128 uu = _mm_cvtepi32_ps(_mm_shuffle_epi32(chroma, _MM_SHUFFLE(2, 2, 0, 0)));
    const __m128 vv = _mm_cvtepi32_ps(_mm_shuffle_epi32(chroma, _MM_SHUFFLE(3, 3, 1, 1)));
    const __m128 r = _mm_add_ps(yy, _mm_mul_ps(_mm_set1_ps(1.596f), vv));
    // U is subtracted before V, as in rgba_pixel; another order could round differently and change
    // a byte.
    const __m128 g = _mm_sub_ps(_mm_sub_ps(yy, _mm_mul_ps(_mm_set1_ps(0.392f), uu)),
                                _mm_mul_ps(_mm_set1_ps(0.813f), vv));
    const __m128 b = _mm_add_ps(yy, _mm_mul_ps(_mm_set1_ps(2.017f), uu));
    // Saturating packs clamp to 0..255: bytes R0-3, B0-3, G0-3, A0-3.
    const __m128i rb = _mm_packs_epi32(round_to_int(r), round_to_int(b));
    const __m128i ga = _mm_packs_epi32(round_to_int(g), _mm_set1_epi32(255));
    const __m128i planar = _mm_packus_epi16(rb, ga);
    const __m128i pairs = _mm_unpacklo_epi8(planar, _mm_srli_si128(planar, 8));  // R G ... B A ...
    // Joining the R G pairs with the B A pairs gives R G B A for each pixel in turn.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(pairs, _mm_srli_si128(pairs, 8)));
}
#endif

#if defined(GF_AVX2_PATHS)
__attribute__((target("avx2"))) inline __m256i round_to_int(__m256 v) {
    const __m256i t = _mm256_cvttps_epi32(v);
    const __m256 frac = _mm256_sub_ps(v, _mm256_cvtepi32_ps(t));
    return _mm256_sub_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
}

// rgba_four for eight pixels at a time, each 128-bit half doing what
// rgba_four does; returns how many pixels of the row it converted.
__attribute__((target("avx2"))) uint64_t rgba_row_avx2(const uint8_t* src, uint8_t* out, uint64_t width) {
    uint64_t x = 0;
    for (; x + 8 <= width; x += 8) {
        // Widening keeps the byte order across the register: pixels 0 to 3 land in the low half
        // and 4 to 7 in the high half. The packs and unpacks below stay within their halves, so
        // the output is already in order and needs no permute.
        const __m256i words =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x)));
        const __m256i luma = _mm256_and_si256(words, _mm256_set1_epi32(0xffff));
        const __m256i chroma = _mm256_sub_epi32(_mm256_srli_epi32(words, 16), _mm256_set1_epi32(128));
        const __m256 yy =
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(luma, _mm256_set1_epi32(16))), _mm256_set1_ps(1.164f));
        const __m256 uu = _mm256_cvtepi32_ps(_mm256_shuffle_epi32(chroma, _MM_SHUFFLE(2, 2, 0, 0)));
        const __m256 vv = _mm256_cvtepi32_ps(_mm256_shuffle_epi32(chroma, _MM_SHUFFLE(3, 3, 1, 1)));
        const __m256 r = _mm256_add_ps(yy, _mm256_mul_ps(_mm256_set1_ps(1.596f), vv));
        const __m256 g = _mm256_sub_ps(_mm256_sub_ps(yy, _mm256_mul_ps(_mm256_set1_ps(0.392f), uu)),
                                       _mm256_mul_ps(_mm256_set1_ps(0.813f), vv));
        const __m256 b = _mm256_add_ps(yy, _mm256_mul_ps(_mm256_set1_ps(2.017f), uu));
        const __m256i rb = _mm256_packs_epi32(round_to_int(r), round_to_int(b));
        const __m256i ga = _mm256_packs_epi32(round_to_int(g), _mm256_set1_epi32(255));
        const __m256i planar = _mm256_packus_epi16(rb, ga);
        const __m256i pairs = _mm256_unpacklo_epi8(planar, _mm256_srli_si256(planar, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                            _mm256_unpacklo_epi16(pairs, _mm256_srli_si256(pairs, 8)));
    }
    // A multiple of 8; the caller converts the remaining pixels.
    return x;
}
#endif

}  // namespace

std::vector<uint8_t> yuy2_to_rgba(std::span<const uint8_t> frame, uint64_t width, uint64_t height) {
    std::vector<uint8_t> out(frame_bytes(width, height, 4), 0);
    uint8_t* o = out.data();
    const bool wide = use_avx2();
    for (uint64_t y = 0; y < height; ++y) {
        uint64_t x = 0;
        // The product cannot overflow, because frame_bytes has already accepted width * height *
        // 4. Odd widths, and rows the frame does not fully hold, take the slower loop below.
        if (width % 2 == 0 && 2 * width * (y + 1) <= frame.size()) {
            // A whole row of whole groups: every byte is written, alpha too.
            const uint8_t* src = frame.data() + 2 * width * y;
#if defined(GF_AVX2_PATHS)
            if (wide) {
                x = rgba_row_avx2(src, o, width);
                o += 4 * x;
            }
#endif
#if defined(__SSE2__)
            // Each path goes on from the x where the wider one stopped: of 14 pixels AVX2 does 8,
            // SSE2 4 and the scalar loop the last 2.
            for (; x + 4 <= width; x += 4, o += 16) rgba_four(src + 2 * x, o);
#endif
            for (; x < width; x += 2, o += 8) {
                const uint8_t* g = src + 2 * x;
                rgba_pixel(g[0], g[1], g[3], o);
                rgba_pixel(g[2], g[1], g[3], o + 4);
                o[3] = o[7] = 255;
            }
            continue;
        }
        for (; x < width; ++x, o += 4) {
            // Alpha is set before the length check, so a pixel with no data is still opaque.
            o[3] = 255;
            // Groups are counted through the whole frame, not per row: pixel 7 belongs to the
            // group of pixels 6 and 7, which starts at byte 12.
            const uint64_t start = ((width * y + x) & ~uint64_t{1}) * 2;
            if (start + 3 >= frame.size()) continue;  // left opaque black
            const uint8_t* g = frame.data() + start;
            rgba_pixel(x % 2 == 0 ? g[0] : g[2], g[1], g[3], o);
        }
    }
    (void)wide;
    return out;
}

std::vector<uint8_t> downscale_yuy2(std::span<const uint8_t> frame, uint64_t sw, uint64_t sh,
                                    uint64_t tw, uint64_t th) {
    std::vector<uint8_t> out(frame_bytes(tw, th, 2));
    // Starts as black in YUY2, Y 16 and chroma 128. That is what the early returns deliver for an
    // unusable source, and what the last column keeps when tw is odd.
    for (size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? 16 : 128;
    if (sw < 2 || sh < 1) return out;
    uint64_t needed = 0;
    if (__builtin_mul_overflow(sw, sh, &needed) || __builtin_mul_overflow(needed, 2, &needed) ||
        frame.size() < needed) {
        return out;
    }
    // Whole groups are copied, never single pixels, so luma stays with its own chroma. Nothing is
    // averaged.
    const uint64_t source_groups = sw / 2, target_groups = tw / 2;
    for (uint64_t j = 0; j < th; ++j) {
        // 128-bit products: the sizes are only bounded by the buffer.
        const uint64_t row = static_cast<uint64_t>(static_cast<unsigned __int128>(sh) * j / th);
        const uint8_t* src = frame.data() + row * sw * 2;
        uint8_t* dst = out.data() + j * tw * 2;
        for (uint64_t k = 0; k < target_groups; ++k) {
            // From 1280 pixels to 320 there are 640 and 160 groups, so target group 1 takes source
            // group 4, pixels 8 and 9. A target narrower than 2 pixels has no groups, so the loop
            // does not run and nothing is divided by zero.
            const uint64_t g = static_cast<uint64_t>(
                static_cast<unsigned __int128>(k) * source_groups / target_groups);
            std::copy_n(src + g * 4, 4, dst + k * 4);
        }
    }
    return out;
}

}  // namespace glimmerframe
