/*
 * Resamples an RGBA picture to the output size and packs it as YUY2. picture_to_yuy2 picks one
 * scale for both axes, maps the centre of an output pixel back into the picture and asks
 * sample_rgb for the colour there, which averages an area when shrinking and interpolates
 * otherwise. Pixels are handled in pairs, because two neighbours share one U and one V byte.
 */
#include "media/background/picture_frame.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "media/buffer_size.h"

// Exact single-precision results need every operation rounded on its own.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace glimmerframe {
namespace {

// A float position as a cell index in 0..max (NaN and negatives give 0).
uint64_t to_index(float v, uint64_t max) {
    // The negated test also catches NaN, which fails any comparison; casting NaN or a negative
    // float to an unsigned integer would be undefined.
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(max)) return max;
    return std::min(static_cast<uint64_t>(v), max);
}

}  // namespace

RgbSample sample_rgb(std::span<const uint8_t> rgba, uint64_t pw, uint64_t ph, float x, float y,
                     float step) {
    auto px = [&](uint64_t cx, uint64_t cy) { return rgba.data() + (cy * pw + cx) * 4; };
    if (step > 1.0f) {
        // Area mean over the cells the output pixel covers.
        auto cover = [step](float centre, uint64_t limit, uint64_t& a, uint64_t& b) {
            // a is the first cell covered and b is one past the last: centre 3 with step 2 gives
            // cells 2 and 3 (a = 2, b = 4). Capping a at limit - 1 leaves room for b = a + 1, so
            // the range holds a cell and the mean has no zero count.
            a = to_index(std::floor(centre - step / 2.0f), limit - 1);
            b = to_index(std::ceil(centre + step / 2.0f), limit);
            if (b <= a) b = a + 1;
        };
        uint64_t xa, xb, ya, yb;
        cover(x, pw, xa, xb);
        cover(y, ph, ya, yb);
        uint64_t sr = 0, sg = 0, sb = 0;
        for (uint64_t cy = ya; cy < yb; ++cy) {
            const uint8_t* p = px(xa, cy);
            for (uint64_t cx = xa; cx < xb; ++cx, p += 4) {
                sr += p[0];
                sg += p[1];
                sb += p[2];
            }
        }
        const float count = static_cast<float>((xb - xa) * (yb - ya));
        return {static_cast<float>(sr) / count, static_cast<float>(sg) / count,
                static_cast<float>(sb) / count};
    }
    auto axis = [](float c, uint64_t limit, uint64_t& a, uint64_t& b, float& w) {
        // Cell centres lie at half positions, hence the shift by 0.5. A position of 1.25 gives f =
        // 0.75, so cells 0 and 1 with weight 0.75 on the second; at the far edge both indices meet
        // on the last cell.
        float f = std::clamp(c - 0.5f, 0.0f, static_cast<float>(limit - 1));
        float fa = std::floor(f);
        a = to_index(fa, limit - 1);
        b = std::min<uint64_t>(a + 1, limit - 1);
        w = f - fa;
    };
    uint64_t xa, xb, ya, yb;
    float wx, wy;
    axis(x, pw, xa, xb, wx);
    axis(y, ph, ya, yb, wy);
    const uint8_t* p00 = px(xa, ya);
    const uint8_t* p10 = px(xb, ya);
    const uint8_t* p01 = px(xa, yb);
    const uint8_t* p11 = px(xb, yb);
    float ch[3];
    for (int c = 0; c < 3; ++c) {
        const float a = p00[c], b = p10[c], d = p01[c], e = p11[c];
        const float top = a + (b - a) * wx;
        const float bottom = d + (e - d) * wx;
        ch[c] = top + (bottom - top) * wy;
    }
    return {ch[0], ch[1], ch[2]};
}

std::vector<uint8_t> picture_to_yuy2(std::span<const uint8_t> rgba, uint64_t pw, uint64_t ph,
                                     uint64_t width, uint64_t height) {
    uint64_t bytes = 0;
    if (!buffer_bytes(width, height, 2, bytes)) throw std::length_error("frame size too large");
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = (i % 2 == 0) ? 16 : 128;
    uint64_t picture_bytes = 0;
    // Empty sizes must leave before the divisions below.
    if (pw == 0 || ph == 0 || width == 0 || height == 0) return out;
    if (!buffer_bytes(pw, ph, 4, picture_bytes) || rgba.size() < picture_bytes) return out;

    // The smaller ratio makes the picture cover the frame. A 400 x 300 picture for a 160 x 90
    // output has ratios 2.5 and 3.33, so step is 2.5 and 225 of the 300 rows are used, starting at
    // y0 = 37.5.
    const float step = std::min(static_cast<float>(pw) / static_cast<float>(width),
                                static_cast<float>(ph) / static_cast<float>(height));
    const float x0 = (static_cast<float>(pw) - static_cast<float>(width) * step) * 0.5f;
    const float y0 = (static_cast<float>(ph) - static_cast<float>(height) * step) * 0.5f;
    auto to_byte = [](float v) {
        return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
    };
    // Video-range weights: white gives 0.859 * 255 + 16, rounded to 235. The chroma weights below
    // sum to 0, so greys land on 128.
    auto luma = [](const RgbSample& c) { return 0.257f * c.r + 0.504f * c.g + 0.098f * c.b + 16.0f; };
    auto blue = [](const RgbSample& c) {
        return -0.148f * c.r - 0.291f * c.g + 0.439f * c.b + 128.0f;
    };
    auto red = [](const RgbSample& c) { return 0.439f * c.r - 0.368f * c.g - 0.071f * c.b + 128.0f; };
    for (uint64_t y = 0; y < height; ++y) {
        const float py = (static_cast<float>(y) + 0.5f) * step + y0;
        uint8_t* row = out.data() + y * width * 2;
        uint64_t x = 0;
        for (; x + 1 < width; x += 2) {
            RgbSample a = sample_rgb(rgba, pw, ph, (static_cast<float>(x) + 0.5f) * step + x0, py, step);
            RgbSample b = sample_rgb(rgba, pw, ph, (static_cast<float>(x) + 1.5f) * step + x0, py, step);
            row[2 * x] = to_byte(luma(a));
            row[2 * x + 1] = to_byte((blue(a) + blue(b)) * 0.5f);
            row[2 * x + 2] = to_byte(luma(b));
            row[2 * x + 3] = to_byte((red(a) + red(b)) * 0.5f);
        }
        // An odd width leaves one pixel with room for Y and U but no V; at width 3 it fills bytes
        // 4 and 5 of a 6-byte row.
        if (x < width) {
            RgbSample a = sample_rgb(rgba, pw, ph, (static_cast<float>(x) + 0.5f) * step + x0, py, step);
            row[2 * x] = to_byte(luma(a));
            row[2 * x + 1] = to_byte(blue(a));
        }
    }
    return out;
}

}  // namespace glimmerframe
