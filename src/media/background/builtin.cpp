/*
 * Draws a named background in layers, from fixed constants alone. A design gives the colour stops,
 * a gradient shape, a dither strength and optional discs; the gradient is computed on a coarse
 * grid and interpolated to each pixel, with noise from a repeating tile added before truncation to
 * bytes. Discs come last because they blend over the finished pixels. The seed, the order of the
 * draws and the rounding of float operations shape the resulting bytes, so reordering arithmetic
 * can change the picture.
 */
#include "media/background/builtin.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

// Bit-exact pictures need every single-precision operation rounded on its own.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace glimmerframe {

namespace {

// Positions must rise strictly, since gradient_colour divides by their difference; colours use the
// 0..255 scale.
struct Stop {
    float position;
    float rgb[3];
};

enum class Shape { Studio, WarmWall, Dusk, Ocean, Mint };

// Radii are fractions of the height and strengths are blend weights. A count above 0 needs a
// non-empty palette, because draw_discs takes an index modulo its size.
struct Discs {
    int count = 0;
    uint32_t seed = 0;
    float top = 0;  // top of the band the centres fall in, as a fraction of the height
    float radius_min = 0, radius_max = 0;
    float strength_min = 0, strength_max = 0;
    std::vector<std::array<float, 3>> palette;
};

struct Design {
    std::string_view id;
    Shape shape;
    std::vector<Stop> stops;
    // Full spread of the noise in colour levels: 1.5 means up to 0.75 either way.
    float dither;
    Discs discs;
};

// Built once, on first use. The ids must match those in kBuiltinBackgrounds, or a listed name
// would find no design.
const std::vector<Design>& designs() {
    static const std::vector<Design> all{
        {"studio",
         Shape::Studio,
         {{0.0f, {90, 92, 98}}, {0.55f, {58, 59, 64}}, {1.0f, {27, 28, 31}}},
         1.5f,
         {}},
        {"warm-wall",
         Shape::WarmWall,
         {{0.0f, {234, 219, 196}}, {0.55f, {210, 187, 156}}, {1.0f, {169, 142, 110}}},
         2.5f,
         {}},
        {"dusk",
         Shape::Dusk,
         {{0.0f, {31, 22, 64}}, {0.45f, {91, 42, 99}}, {0.75f, {180, 80, 106}}, {1.0f, {232, 154, 106}}},
         1.0f,
         {18, 0xd05c0de, 0.35f, 0.03f, 0.1f, 0.1f, 0.3f,
          {{255, 197, 138}, {255, 158, 122}, {255, 217, 160}, {247, 161, 196}}}},
        {"ocean",
         Shape::Ocean,
         {{0.0f, {11, 31, 63}}, {0.5f, {18, 77, 110}}, {1.0f, {29, 138, 134}}},
         1.0f,
         {14, 0xcea0001, 0.0f, 0.04f, 0.12f, 0.06f, 0.18f,
          {{159, 231, 227}, {124, 200, 240}, {210, 244, 240}}}},
        {"mint",
         Shape::Mint,
         {{0.0f, {228, 245, 236}}, {0.55f, {180, 226, 204}}, {1.0f, {124, 196, 166}}},
         1.0f,
         {9, 0xbeef, 0.0f, 0.08f, 0.18f, 0.1f, 0.22f, {{255, 255, 255}, {242, 255, 248}}}},
    };
    return all;
}

// Maps a position to 0..1 along the stops; a is width over height. u and v can pass 1 at the
// grid's last points, which is why each result is limited.
float gradient_t(Shape shape, float u, float v, float a) {
    switch (shape) {
        case Shape::Studio: {
            // Scaling by a measures both axes in picture heights, so the rings stay round in a
            // wide picture.
            const float du = (u - 0.5f) * a;
            const float dv = v - 0.42f;
            return std::min(std::sqrt(du * du + dv * dv) / std::sqrt(0.25f * (a * a) + 0.36f), 1.0f);
        }
        case Shape::WarmWall: {
            const float du = (u - 0.3f) * a;
            const float dv = v + 0.15f;
            return std::min(std::sqrt(du * du + dv * dv) / std::sqrt(a * a + 1.0f), 1.0f);
        }
        case Shape::Dusk:
            return std::clamp((u - 0.5f) * 0.15f + v * 0.85f + 0.075f, 0.0f, 1.0f);
        case Shape::Ocean:
            return std::clamp(0.35f * u + 0.65f * v, 0.0f, 1.0f);
        case Shape::Mint:
            return std::clamp(0.3f * (1.0f - u) + 0.7f * v, 0.0f, 1.0f);
    }
    return 0.0f;
}

void gradient_colour(const std::vector<Stop>& stops, float t, float* out) {
    // The segment whose upper stop is the first one not below t.
    size_t upper = 1;
    while (upper + 1 < stops.size() && stops[upper].position < t) ++upper;
    const Stop& lo = stops[upper - 1];
    const Stop& hi = stops[upper];
    float s = std::clamp((t - lo.position) / (hi.position - lo.position), 0.0f, 1.0f);
    // Smoothstep flattens the slope at each stop, hiding the joins. In studio, t = 0.1375 gives s
    // = 0.25, then 0.15625, so red is 90 - 32 * 0.15625 = 85.
    s = s * s * (3.0f - 2.0f * s);
    for (int c = 0; c < 3; ++c) out[c] = lo.rgb[c] + (hi.rgb[c] - lo.rgb[c]) * s;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// A 32-bit linear congruential generator yielding floats in [0, 1).
struct Draws {
    uint32_t state;
    float next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    }
};

// A pixel coordinate range [first, last) from float bounds, within 0..limit.
std::pair<uint64_t, uint64_t> pixel_range(float lo, float hi, uint64_t limit) {
    const float first = std::floor(lo), last = std::ceil(hi);
    const float lim = static_cast<float>(limit);
    // Compared as floats before the cast, since converting a negative or oversized float is
    // undefined. Bounds -3.2 and 5.1 give 0 and 6 when the limit is larger.
    const uint64_t a = first > 0.0f ? (first >= lim ? limit : static_cast<uint64_t>(first)) : 0;
    const uint64_t b = last > 0.0f ? (last >= lim ? limit : static_cast<uint64_t>(last)) : 0;
    return {a, std::min(b, limit)};
}

void draw_discs(const Discs& discs, uint64_t width, uint64_t height, std::span<uint8_t> px) {
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const uint32_t n = static_cast<uint32_t>(discs.palette.size());
    Draws draws{discs.seed};
    for (int i = 0; i < discs.count; ++i) {
        // Each disc takes five draws in this order: x, y, radius, strength, colour. Another order
        // would change this disc and the ones after it.
        const float cx = draws.next() * w;
        const float cy = (draws.next() * (1.0f - discs.top) + discs.top) * h;
        const float radius = std::max(
            (draws.next() * (discs.radius_max - discs.radius_min) + discs.radius_min) * h, 1.0f);
        const float strength =
            draws.next() * (discs.strength_max - discs.strength_min) + discs.strength_min;
        const auto& colour =
            discs.palette[static_cast<uint32_t>(std::floor(draws.next() * static_cast<float>(n))) % n];
        const auto [y0, y1] = pixel_range(cy - radius, cy + radius, height);
        const auto [x0, x1] = pixel_range(cx - radius, cx + radius, width);
        for (uint64_t y = y0; y < y1; ++y) {
            const float dy = (static_cast<float>(y) + 0.5f - cy) / radius;
            uint8_t* row = px.data() + y * width * 4;
            for (uint64_t x = x0; x < x1; ++x) {
                const float dx = (static_cast<float>(x) + 0.5f - cx) / radius;
                const float d2 = dx * dx + dy * dy;
                if (d2 >= 1.0f) continue;
                const float d = std::sqrt(d2);
                // e rises from 0 at 82% of the radius to 1 at the rim, fading the disc out; the
                // first factor below strengthens it from 0.85 at the centre outwards.
                const float e = std::clamp((d - 0.82f) / 0.18f, 0.0f, 1.0f);
                const float weight = (0.85f + 0.15f * d) * (1.0f - e * e * (3.0f - 2.0f * e)) * strength;
                uint8_t* p = row + x * 4;
                for (int c = 0; c < 3; ++c) {
                    const float old = p[c];
                    // Reads back what is there, so overlapping discs build up in order.
                    p[c] = to_byte(old + (colour[c] - old) * weight + 0.5f);
                }
            }
        }
    }
}

}  // namespace

std::optional<std::vector<uint8_t>> render_builtin_background(std::string_view id, uint64_t width,
                                                              uint64_t height) {
    const auto& all = designs();
    const auto found = std::find_if(all.begin(), all.end(), [&](const Design& d) { return d.id == id; });
    if (found == all.end()) return std::nullopt;
    const Design& design = *found;

    uint64_t bytes = 0;
    // A wrapped product would allocate too little for the loops below.
    if (__builtin_mul_overflow(width, height, &bytes) || __builtin_mul_overflow(bytes, 4, &bytes)) {
        throw std::length_error("background size too large");
    }
    // Filling with 255 sets the alpha here; later steps write only the three colours.
    std::vector<uint8_t> px(bytes, 255);
    // Leaves before the divisions by w and h.
    if (width == 0 || height == 0) return px;

    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float a = w / h;

    // The gradient on every eighth pixel, both ends included.
    const uint64_t grid_w = (width + 7) / 8 + 1, grid_h = (height + 7) / 8 + 1;
    // The grid reaches past the last pixel so that interpolation has a right and a lower
    // neighbour: width 16 has columns at 0, 8 and 16.
    std::vector<float> grid(grid_w * grid_h * 3);
    for (uint64_t gy = 0; gy < grid_h; ++gy) {
        const float v = static_cast<float>(8 * gy) / h;
        for (uint64_t gx = 0; gx < grid_w; ++gx) {
            const float u = static_cast<float>(8 * gx) / w;
            gradient_colour(design.stops, gradient_t(design.shape, u, v, a),
                            &grid[(gy * grid_w + gx) * 3]);
        }
    }

    // A 64 x 64 dither tile from an integer hash; the +0.5 makes the later
    // truncation round to the nearest level.
    std::array<float, 64 * 64> dither;
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            uint32_t hash = (x * 0x27D4EB2Du) ^ (y * 0x165667B1u);
            hash ^= hash >> 15;
            hash *= 0x85EBCA6Bu;
            hash ^= hash >> 13;
            const float r = static_cast<float>(hash >> 8) / 16777216.0f;
            // The design's spread centred on 0.5: a dither of 1.5 runs from -0.25 to just under
            // 1.25.
            dither[64 * y + x] = (r - 0.5f) * design.dither + 0.5f;
        }
    }

    static constexpr float kEighths[8] = {0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f};
    std::vector<float> row_colour(grid_w * 3);
    for (uint64_t y = 0; y < height; ++y) {
        // Pixel row 13 lies below grid row 1, at f = 5/8 of the way to row 2.
        const float* g0 = &grid[(y >> 3) * grid_w * 3];
        const float* g1 = g0 + grid_w * 3;
        const float f = kEighths[y & 7];
        // Interpolating down once per row leaves one step across for each pixel.
        for (uint64_t i = 0; i < grid_w * 3; ++i) row_colour[i] = g0[i] + (g1[i] - g0[i]) * f;
        const float* tile_row = &dither[64 * (y & 63)];
        uint8_t* out = px.data() + y * width * 4;
        for (uint64_t x = 0; x < width; ++x) {
            const float* left = &row_colour[(x >> 3) * 3];
            const float k = kEighths[x & 7];
            // One noise value serves all three channels, so the dither varies brightness rather
            // than hue.
            const float noise = tile_row[x & 63];
            for (int c = 0; c < 3; ++c) {
                out[4 * x + c] = to_byte(left[c] + (left[c + 3] - left[c]) * k + noise);
            }
        }
    }

    if (design.discs.count > 0) draw_discs(design.discs, width, height, px);
    return px;
}

}  // namespace glimmerframe
