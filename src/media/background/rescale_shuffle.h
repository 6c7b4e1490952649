// The blur's rescaling across for the 256-bit paths, with byte shuffles in
// place of gathers: each block of 16 output values takes its cells from a
// 16-byte window of each plane. Gathers are slow on some processors; the
// results are the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/background/composite.h"

namespace glimmerframe {

// Builds `t` for sw cells a plane rescaled to `width` pixels in YUY2 layout
// (the planes Y, U, V side by side in one source row). Leaves it unusable
// when a block's cells do not fit its windows.
void build_shuffle_table(CompositeScratch::ShuffleTable& t, size_t sw, size_t width, const ScaleTap* cols);

// Rescales the source row (three planes of sw cells, then at least 16 bytes
// of room) by a usable table; returns how many output values were made, a
// multiple of 16.
size_t shuffle_across(const uint8_t* row, const CompositeScratch::ShuffleTable& t, uint16_t* out);

}  // namespace glimmerframe
