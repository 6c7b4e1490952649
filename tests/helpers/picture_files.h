// Small PNG and JPEG files made in memory for the picture tests, and
// patches that make their headers lie about the size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace glimmerframe::testing {

// 8-bit RGBA in, a PNG file's bytes out (format: PNG_FORMAT_RGBA or gray
// when `gray` is set, taking the R channel).
std::vector<uint8_t> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                bool gray = false);
// 8-bit RGBA in (alpha dropped), a baseline (or progressive) JPEG out.
std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                 int quality = 95, bool progressive = false);

// Rewrites the size in the header (PNG IHDR with its CRC; JPEG start of
// frame) without touching the pixel data.
void set_png_size(std::vector<uint8_t>& png, uint32_t width, uint32_t height);
void set_jpeg_size(std::vector<uint8_t>& jpeg, uint16_t width, uint16_t height);

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A black RGB PNG of any size, written row by row so that its pixels never
// sit in memory (10000 x 10000 gives about 300 KB).
void write_black_png(const std::string& path, uint32_t width, uint32_t height);
// The same as a baseline colour JPEG (4:2:0), grey.
void write_grey_jpeg(const std::string& path, uint32_t width, uint32_t height);

}  // namespace glimmerframe::testing
