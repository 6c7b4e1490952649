/*
 * Makes the tray's icon pixmaps from one PNG. tray_pixmaps decodes it once, has lanczos3_resize
 * scale it to each size in kTrayIconSizes, and reorders the bytes for the tray. The resize works
 * in two passes, across and then down, with the sample weights that taps computes once per column
 * and once per row.
 */
#include "app/tray_icon.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace glimmerframe {
namespace {

// The Lanczos kernel with three lobes. At zero the formula would divide 0 by 0, so its limit 1 is
// returned. Between 1 and 2 it is negative, about -0.135 at 1.5, which is why results can leave
// the byte range.
double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

struct Tap {
    std::size_t first = 0;
    std::vector<double> weights;
};

// For each output sample, the input samples it draws from and their
// normalised weights; on a shrink the filter widens by the scale.
std::vector<Tap> taps(std::size_t in, std::size_t out) {
    std::vector<Tap> result(out);
    // Shrinking 64 to 16 gives scale 4 and a support of 12 input samples on either side; enlarging
    // 16 to 32 gives scale 0.5, but the support stays 3.
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    const double stretch = std::max(1.0, scale);
    const double support = 3.0 * stretch;
    for (std::size_t o = 0; o < out; ++o) {
        // Samples are measured at their centres, hence the halves: at scale 4, output 0 is centred
        // on input position 2.
        const double centre = (static_cast<double>(o) + 0.5) * scale;
        const auto lo = static_cast<long>(std::floor(centre - support));
        const auto hi = static_cast<long>(std::ceil(centre + support));
        // Samples beyond the edges are left out: centre 2 with support 12 spans -10 to 14, and 0
        // to 14 remain.
        const long first = std::max(lo, 0L);
        const long last = std::min(hi, static_cast<long>(in) - 1);
        Tap& tap = result[o];
        tap.first = static_cast<std::size_t>(first);
        double sum = 0;
        for (long i = first; i <= last; ++i) {
            const double w = lanczos3((static_cast<double>(i) + 0.5 - centre) / stretch);
            tap.weights.push_back(w);
            sum += w;
        }
        // Weights that add up to 1 keep a flat colour unchanged, also at the edges where part of
        // the filter was cut off.
        if (sum != 0)
            for (double& w : tap.weights) w /= sum;
    }
    return result;
}

// Rounds before clamping: -7.3 becomes 0 and 261.2 becomes 255, where a bare cast could not hold
// them.
std::uint8_t clamp_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Picture lanczos3_resize(const Picture& picture, std::uint64_t width, std::uint64_t height) {
    if (picture.width == width && picture.height == height) return picture;
    const std::size_t iw = picture.width, ih = picture.height;
    Picture out;
    out.width = width;
    out.height = height;
    out.rgba.assign(width * height * 4, 0);
    // Checked after `out` is sized and zeroed, so an empty or too short input gives a fully
    // transparent picture of the requested size.
    if (iw == 0 || ih == 0 || width == 0 || height == 0 || picture.rgba.size() < iw * ih * 4) return out;

    // Rows first into a float buffer, then columns.
    const auto across = taps(iw, width);
    // Holds the new width but still the old height. Doubles keep fractions and overshoot, so
    // rounding happens once, at the end. Two passes also save work: from 64 to 16, up to 25 + 25
    // samples per pixel instead of 25 x 25.
    std::vector<double> mid(width * ih * 4);
    for (std::size_t y = 0; y < ih; ++y)
        for (std::size_t x = 0; x < width; ++x)
            for (std::size_t c = 0; c < 4; ++c) {
                double v = 0;
                const Tap& tap = across[x];
                for (std::size_t k = 0; k < tap.weights.size(); ++k)
                    v += tap.weights[k] * picture.rgba[((y * iw) + tap.first + k) * 4 + c];
                mid[(y * width + x) * 4 + c] = v;
            }
    const auto down = taps(ih, height);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            for (std::size_t c = 0; c < 4; ++c) {
                double v = 0;
                const Tap& tap = down[y];
                // Steps down one column of `mid`, a full row of `width` pixels at a time.
                for (std::size_t k = 0; k < tap.weights.size(); ++k)
                    v += tap.weights[k] * mid[((tap.first + k) * width + x) * 4 + c];
                out.rgba[(y * width + x) * 4 + c] = clamp_byte(v);
            }
    return out;
}

std::vector<IconPixmap> tray_pixmaps(std::span<const std::uint8_t> png) {
    auto logo = decode_picture(png);
    // A PNG that cannot be decoded gives an empty list, not an error.
    if (!logo.ok()) return {};
    std::vector<IconPixmap> pixmaps;
    for (std::int32_t size : kTrayIconSizes) {
        // The target is square, so a logo that is not square is stretched.
        Picture scaled = lanczos3_resize(*logo, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size));
        IconPixmap pixmap{size, size, std::move(scaled.rgba)};
        // Moves alpha from the last byte of a pixel to the first: 10, 20, 30, 255 becomes 255, 10,
        // 20, 30.
        for (std::size_t i = 0; i + 3 < pixmap.argb.size(); i += 4)
            std::rotate(pixmap.argb.begin() + static_cast<long>(i), pixmap.argb.begin() + static_cast<long>(i) + 3,
                        pixmap.argb.begin() + static_cast<long>(i) + 4);
        pixmaps.push_back(std::move(pixmap));
    }
    return pixmaps;
}

}  // namespace glimmerframe
