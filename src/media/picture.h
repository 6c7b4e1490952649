// Picture files from outside (replacement backgrounds, pictures the user
// picks): PNG and JPEG, recognised from their content. Every decoder reads
// the header first and refuses a picture over the limits before it
// allocates anything for the pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace glimmerframe {

struct PictureLimits {
    std::uint64_t max_width = 12000;
    std::uint64_t max_height = 12000;
    // The decoder's memory: the file's bytes and the decoded pixels each.
    std::uint64_t max_bytes = 400ull * 1024 * 1024;
};

// 8-bit RGBA, rows top to bottom, width x height x 4 bytes. Alpha is kept
// as stored (not premultiplied).
struct Picture {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgba;
};

Result<Picture> decode_picture(std::span<const std::uint8_t> data, const PictureLimits& limits = {});
Result<Picture> read_picture_file(const std::string& path, const PictureLimits& limits = {});

struct PictureSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};
// The picture's size from its header alone, nothing decoded and no size
// limit applied; an unknown format or a broken header is an error.
Result<PictureSize> read_picture_header(const std::string& path, const PictureLimits& limits = {});

// Area-averaged shrink to width x height (each at least 1).
Picture shrink_picture(const Picture& picture, std::uint64_t width, std::uint64_t height);

}  // namespace glimmerframe
