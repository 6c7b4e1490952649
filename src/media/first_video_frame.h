// The first frame of a video file as a small RGBA picture, for the captures
// strip's thumbnails.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace glimmerframe {

// What the reader reads of a file at most before its first frame: a
// recording's first second, even in 4K, is a small part of it. A file whose
// frames do not decode would otherwise be read, and held by the decoder,
// whole.
inline constexpr std::uint64_t kFirstFrameReadLimit = 32ull << 20;

// Decodes the first frame of the file open on `fd` (a regular file, read
// from its start; the descriptor stays the caller's) on one decoding thread
// as RGBA 320 pixels wide, upright and with square pixels, and hands it to
// `take` while it is mapped. False when the file cannot be decoded, or its
// first frame does not come within 5 s or within kFirstFrameReadLimit bytes
// read; `take` is then not called.
bool read_first_video_frame(
    int fd,
    const std::function<void(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba)>& take);

}  // namespace glimmerframe
