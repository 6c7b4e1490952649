// The preview slot: the latest pictures the output hands the window (the
// preview and the strip's thumbnail) and the snapshot a capture asks for, as
// plain values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace glimmerframe {

// An immutable picture handed to the window.
struct PreviewFrame {
    std::vector<uint8_t> bytes;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t seq = 0;  // previous frame's seq + 1; 0 for the first in its field
};

struct Snapshot {
    std::vector<uint8_t> bytes;  // YUY2 at the output size
    uint32_t width = 0;
    uint32_t height = 0;
};

// Shared between the engine, the window and every output pipeline. Each
// field has its own lock, held only to swap or copy.
struct PreviewSlot {
    // Set by whoever wants the next frame as a snapshot; the decoder clears it.
    std::atomic<bool> snapshot_wanted{false};

    std::shared_ptr<const PreviewFrame> latest_preview();
    std::shared_ptr<const PreviewFrame> latest_thumbnail();
    std::optional<Snapshot> take_snapshot();
    bool has_snapshot();
    // Stores the next frame of a field (seq continues from the last one).
    void store_preview(std::vector<uint8_t> bytes, uint32_t width, uint32_t height);
    void store_thumbnail(std::vector<uint8_t> bytes, uint32_t width, uint32_t height);
    void store_snapshot(Snapshot snapshot);

private:
    std::mutex preview_mu_;
    std::shared_ptr<const PreviewFrame> preview_;  // RGBA, 640 wide
    std::mutex thumbnail_mu_;
    std::shared_ptr<const PreviewFrame> thumbnail_;  // YUY2, 160 wide
    std::mutex snapshot_mu_;
    std::optional<Snapshot> snapshot_;
};

}  // namespace glimmerframe
