// Pixel work of the background processor: the person mask scaled to the
// frame, a blurred copy of a frame, the mix of frame and background by the
// mask, and a replacement picture turned into a YUY2 frame. Every result is
// exact integer (or single-precision) arithmetic, so the output is the same
// on every machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "media/vector_paths.h"

namespace glimmerframe {

// One output cell of a linear rescale: two neighbouring source cells and
// the weight (0..255) of the second.
struct ScaleTap {
    uint32_t first = 0;
    uint32_t second = 0;
    uint32_t weight = 0;
};

// Maps n source cells onto m output cells by their centres, edges clamped.
// `taps` is resized to m (it is cleared when n or m is 0).
void build_scale_taps(uint64_t n, uint64_t m, std::vector<ScaleTap>& taps);

// Interpolated mask value -> mask byte: 0 up to 54, 255 from 201 on, a
// smoothstep between.
const std::array<uint8_t, 256>& mask_curve();

// Box blur of the quarter-size planes: radius, kernel length and the 16.16
// reciprocal of the length.
struct BoxKernel {
    uint32_t radius = 1;
    uint32_t length = 3;
    uint32_t reciprocal = 21845;
};
BoxKernel blur_kernel(float strength);

// Taps of one rescale, rebuilt only when its sizes change.
struct ScaleTaps {
    uint64_t from = 0;
    uint64_t to = 0;
    std::vector<ScaleTap> taps;
    const std::vector<ScaleTap>& of(uint64_t n, uint64_t m);
};

// Buffers kept by the caller from frame to frame, so that the per-frame
// work allocates nothing once they have grown.
struct CompositeScratch {
    std::array<std::vector<uint8_t>, 3> planes;  // quarter-size Y, U, V
    std::vector<uint8_t> plane_swap;
    std::vector<uint8_t> padded;                 // a row with its edges repeated
    std::vector<uint16_t> line;                  // prefix sums, column sums
    ScaleTaps mask_columns, mask_rows;
    ScaleTaps blur_columns, blur_rows;
    std::vector<uint8_t> blurred_row;            // one output row of the blur
    // For the 256-bit rescaling across: one source row (the blur's three
    // planes side by side) with room past its end, and for each output
    // value where its first source cell lies in that row and the weight of
    // the second.
    struct GatherTable {
        uint64_t from = 0, to = 0;
        std::vector<int32_t> index, weight;
    };
    std::vector<uint8_t> source_row;
    GatherTable blur_gather, mask_gather;
    // The same for byte shuffles: per block of 16 output values where the
    // window of each plane starts, which window byte each value takes
    // first and second, and the weights.
    struct ShuffleTable {
        uint64_t from = 0, to = 0;
        bool usable = false;
        std::vector<int32_t> base;
        std::vector<uint8_t> control;
        std::vector<uint16_t> weight;
    };
    ShuffleTable blur_shuffle;
    std::vector<uint8_t> blocks;                 // what each run of a row needs
    // Two source rows rescaled across, in output layout, and which source
    // rows they are.
    std::array<std::vector<uint16_t>, 2> across;
    std::array<uint64_t, 2> across_row{};
    // For two mask rows, whether each run of output pixels comes out all
    // 0, all 255 or mixed, and which rows they are.
    std::array<std::vector<uint8_t>, 2> mask_runs;
    std::array<uint64_t, 2> mask_runs_row{};
};

// Fills `out` (width x height bytes, 255 keeps the frame, 0 shows the
// background) from a mask of mask_width x mask_height bytes. Returns false
// and leaves `out` alone when a size is 0 or a buffer is too short.
bool scale_mask(std::span<const uint8_t> mask, uint64_t mask_width, uint64_t mask_height,
                uint64_t width, uint64_t height, std::span<uint8_t> out,
                CompositeScratch& scratch);

// Writes a blurred copy of the YUY2 `frame` into `out` (both width x height).
// Returns false and leaves `out` alone when a size is 0 or a buffer is too
// short.
bool blur_background(std::span<const uint8_t> frame, uint64_t width, uint64_t height,
                     float strength, std::span<uint8_t> out, CompositeScratch& scratch);
bool blur_background(std::span<const uint8_t> frame, uint64_t width, uint64_t height,
                     float strength, std::span<uint8_t> out);

// blur_background of `frame` followed by composite_person into it, in one
// pass over the rows: the blurred rows are made only where the mask shows
// any background, and never kept whole. Returns false and leaves `frame`
// alone when a size is 0 or a buffer is too short.
bool blur_composite(std::span<uint8_t> frame, uint64_t width, uint64_t height, float strength,
                    std::span<const uint8_t> scaled_mask, CompositeScratch& scratch);

// Mixes `background` into `frame` in place by `scaled_mask`, for at most
// `rows` rows and never more than all three buffers hold. Returns the
// number of rows mixed.
uint64_t composite_person(std::span<uint8_t> frame, std::span<const uint8_t> background,
                          std::span<const uint8_t> scaled_mask, uint64_t width,
                          uint64_t rows = std::numeric_limits<uint64_t>::max());

}  // namespace glimmerframe
