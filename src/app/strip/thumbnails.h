// Thumbnails of captures, made on the strip's worker threads (its pool joins
// them): a recording's first frame through GStreamer, a picture decoded no
// larger than needed. What the workers hold together is capped. Results go
// back over the strip's thumbnail channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "app/strip/memory_budget.h"
#include "app/strip/strip.h"

namespace glimmerframe {

inline constexpr std::uint32_t kThumbnailBox = 320;
// The most pixels a picture may decode to for its thumbnail: an 8K picture
// (133 MB as RGBA). Larger ones get none.
inline constexpr std::uint64_t kThumbnailPixelBudget = 7680ull * 4320;
// What all thumbnail workers together may hold while they decode.
inline constexpr std::uint64_t kThumbnailMemoryCap = 192ull << 20;
// What a recording's first-frame decode is counted as against the cap: a 4K
// stream's first frame takes about 150 MB on one decoding thread.
inline constexpr std::uint64_t kVideoThumbnailCharge = 160ull << 20;

// The one budget of all thumbnail workers, kThumbnailMemoryCap.
MemoryBudget& thumbnail_memory();

// The size that fits width x height into the 320 x 320 box (each at least 1).
std::pair<std::uint32_t, std::uint32_t> thumbnail_fit(std::uint64_t width, std::uint64_t height);

// The first width x height x 4 mapped bytes; none when there are fewer.
std::optional<ThumbnailPicture> rgba_picture_from_frame(std::uint32_t width, std::uint32_t height,
                                                        std::span<const std::uint8_t> mapped);

// Never says why it failed. While the memory it needs is taken it waits,
// unless `give_up` holds.
std::optional<ThumbnailPicture> make_thumbnail(const std::filesystem::path& path, CaptureKind kind,
                                               const std::function<bool()>& give_up = {});

// Thread body: one result over `tx`, dropped when the strip is gone.
void thumbnail_worker(std::shared_ptr<ThumbnailChannel> tx, std::filesystem::path path, CaptureKind kind);

}  // namespace glimmerframe
