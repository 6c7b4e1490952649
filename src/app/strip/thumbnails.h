// Thumbnails of captures, made on detached worker threads: a recording's
// first frame through GStreamer, a picture decoded no larger than needed.
// What the workers hold together is capped. Results go back over the
// strip's thumbnail channel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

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

// A fixed amount of memory shared out to threads that wait for their part.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t cap) : cap_(cap) {}

    class Lease {
    public:
        Lease(Lease&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();

    private:
        friend class MemoryBudget;
        Lease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_;
        std::uint64_t bytes_;
    };

    // Waits until `bytes` are free. None when they exceed the whole cap, or
    // once `give_up` holds (asked every 50 ms while waiting).
    std::optional<Lease> acquire(std::uint64_t bytes, const std::function<bool()>& give_up = {});

private:
    const std::uint64_t cap_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;  // guarded by mutex_
};

// The one budget of all thumbnail workers, kThumbnailMemoryCap.
MemoryBudget& thumbnail_memory();

// What a capture is, seen on a descriptor opened without blocking (a plain
// open of a FIFO waits for a writer for ever).
struct CaptureFileCheck {
    bool regular = false;
    std::optional<FileStamp> stamp;  // none when the file cannot be opened
};
CaptureFileCheck check_capture_file(const std::filesystem::path& path);
// The stamp of what the path names now, without opening it.
std::optional<FileStamp> current_file_stamp(const std::filesystem::path& path);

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
