// Thumbnails of captures, made on detached worker threads: a recording's
// first frame through GStreamer, a picture decoded within the library's
// size limits. Results go back over the strip's thumbnail channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "app/strip/strip.h"

namespace glimmerframe {

inline constexpr std::uint32_t kThumbnailBox = 320;

// The size that fits width x height into the 320 x 320 box (each at least 1).
std::pair<std::uint32_t, std::uint32_t> thumbnail_fit(std::uint64_t width, std::uint64_t height);

// The first width x height x 4 mapped bytes; none when there are fewer.
std::optional<ThumbnailPicture> rgba_picture_from_frame(std::uint32_t width, std::uint32_t height,
                                                        std::span<const std::uint8_t> mapped);

// Never says why it failed.
std::optional<ThumbnailPicture> make_thumbnail(const std::filesystem::path& path, CaptureKind kind);

// Thread body: one result over `tx`, dropped when the strip is gone.
void thumbnail_worker(std::shared_ptr<ThumbnailChannel> tx, std::filesystem::path path, CaptureKind kind);

}  // namespace glimmerframe
