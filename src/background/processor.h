// The background processor: blurs or replaces what lies behind the person in
// each YUY2 frame. Two detached worker threads do the slow work: one runs
// the segmentation model on a small copy of a recent frame and publishes
// person masks, the other loads or renders the replacement picture. The
// frame thread never waits for either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "background/model.h"
#include "error.h"

namespace glimmerframe {

// A published person mask: 256 x 144 bytes, row-major, 0 background to
// 255 person. Immutable once published.
struct PersonMask {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = kModelWidth;
    std::uint64_t height = kModelHeight;
};

struct SegmentationInput {
    // One 256 x 144 RGB picture waiting for the model.
    std::optional<std::vector<std::uint8_t>> input;
    bool running = false;  // a model thread exists
    bool stop = false;
};

struct SegmentationOutput {
    std::uint64_t mask_number = 0;
    std::shared_ptr<const PersonMask> mask;
};

// Shared by the processor and its model thread. The two locks are never held
// together.
struct SegmentationShared {
    std::mutex input_mutex;
    SegmentationInput in;
    std::condition_variable wake;  // used with input_mutex

    mutable std::mutex output_mutex;
    SegmentationOutput output;

    std::atomic<std::uint64_t> mask_counter{0};
    std::atomic<bool> failed{false};  // the model could not be loaded; never cleared
};

}  // namespace glimmerframe
