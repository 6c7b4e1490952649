// A background picture turned into a YUY2 frame of the output's size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace glimmerframe {

struct RgbSample {
    float r = 0;
    float g = 0;
    float b = 0;
};

// The colour of an RGBA picture around (x, y) for an output pixel that
// covers `step` picture pixels: the area mean when step > 1, otherwise
// bilinear. Alpha is ignored. The picture must hold picture_width x
// picture_height pixels, both above 0.
RgbSample sample_rgb(std::span<const uint8_t> rgba, uint64_t picture_width,
                     uint64_t picture_height, float x, float y, float step);

// A YUY2 frame of width x height that the RGBA picture covers, centred,
// cut on one axis. Black when the picture is empty or shorter than its size.
std::vector<uint8_t> picture_to_yuy2(std::span<const uint8_t> rgba, uint64_t picture_width,
                                     uint64_t picture_height, uint64_t width, uint64_t height);

}  // namespace glimmerframe
