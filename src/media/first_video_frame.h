// The first frame of a video file as a small RGBA picture, for the captures
// strip's thumbnails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace glimmerframe {

// Decodes the first frame of the file at `path` on one decoding thread as
// RGBA 320 pixels wide, upright and with square pixels, and hands it to
// `take` while it is mapped. False when the file cannot be decoded or its
// first frame does not come within 5 s; `take` is then not called.
bool read_first_video_frame(
    const std::filesystem::path& path,
    const std::function<void(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba)>& take);

}  // namespace glimmerframe
