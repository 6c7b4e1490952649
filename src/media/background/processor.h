// The background processor: blurs or replaces what lies behind the person in
// each YUY2 frame. Two worker threads that the processor owns do the slow
// work: one runs the segmentation model on a small copy of a recent frame
// and publishes person masks, the other loads or renders the replacement
// picture. The frame thread never waits for either while it runs.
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
#include <thread>
#include <variant>
#include <vector>

#include "media/background/composite.h"
#include "media/background/model.h"
#include "base/error.h"
#include "records/effects.h"

namespace glimmerframe {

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

// One run and the post-processing: 36,864 mask bytes (0 background, 255
// person). The newest mask published in `shared`, if any, is blended in.
Result<std::vector<std::uint8_t>> segment_frame(SegmentationModel& model,
                                                std::span<const std::uint8_t> input,
                                                const SegmentationShared& shared);

// What the picture thread delivers: the YUY2 picture, or an error text.
using PictureResult = std::variant<std::vector<std::uint8_t>, std::string>;

// Shared by the processor and its picture thread; one lock guards it all.
struct PictureSlot {
    std::mutex mutex;
    std::uint64_t result_number = 0;
    std::optional<PictureResult> result;
    std::uint64_t request_number = 0;
    std::optional<std::string> request_path;
    std::uint64_t wanted_number = 0;  // 0 wants nothing
    bool running = false;             // a picture thread exists
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct PictureReady {
    std::vector<std::uint8_t> yuy2;
};
struct PictureLoading {
    std::uint64_t request = 0;
};
struct PictureFailed {
    SteadyTime at;
};
using PictureState = std::variant<PictureReady, PictureLoading, PictureFailed>;

struct PreparedPicture {
    std::optional<std::string> path;
    PictureState state = PictureLoading{};
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Something that turns a 256 x 144 RGB picture into mask bytes: the real
// model, or a stand-in in tests.
class Segmenter {
public:
    virtual ~Segmenter() = default;
    virtual Result<std::vector<std::uint8_t>> segment(std::span<const std::uint8_t> input,
                                                      const SegmentationShared& shared) = 0;
};

// Seams for tests; left empty they are the built-in model, the steady clock
// and the real idle time of the model thread.
struct ProcessorHooks {
    std::function<Result<std::unique_ptr<Segmenter>>()> load_segmenter;
    std::function<SteadyTime()> now;
    std::chrono::milliseconds model_idle{5000};
};

// The built-in model as a Segmenter.
Result<std::unique_ptr<Segmenter>> load_builtin_segmenter();

struct FrameProcessor {
    std::uint64_t width = 0;
    std::uint64_t height = 0;

    bool mask_cache_valid = false;
    std::uint64_t mask_cache_number = 0;

    CompositeScratch scratch;
    std::vector<std::uint8_t> scaled_mask;

    PreparedPicture picture;

    std::chrono::nanoseconds busy_total{0};
    std::chrono::nanoseconds busy_max{0};
    std::optional<SteadyTime> window_start;
    std::uint32_t frames_in_window = 0;
    std::uint32_t masks_in_window = 0;
    std::optional<SteadyTime> last_frame;

    std::shared_ptr<SegmentationShared> segmentation;
    std::shared_ptr<PictureSlot> picture_slot;
    std::set<std::string> warned_paths;
    std::uint64_t request_counter = 0;

    ProcessorHooks hooks;

    // Each ends by itself when it has nothing to do; a new one is started
    // (after joining the last) when work comes again. Touched by the frame
    // thread only.
    std::thread model_worker;
    std::thread picture_worker;

    FrameProcessor() = default;
    FrameProcessor(const FrameProcessor&) = delete;
    FrameProcessor& operator=(const FrameProcessor&) = delete;
    // Tells the worker threads to stop and joins them: it waits for a model
    // load or run in progress, and for the picture step in progress (one
    // decode, shrink or conversion), whose result is dropped.
    ~FrameProcessor();
};

std::unique_ptr<FrameProcessor> new_frame_processor(std::uint64_t width, std::uint64_t height,
                                                    ProcessorHooks hooks = {});

// Changes `frame` (one YUY2 frame of the processor's size; may be longer) in
// place, or leaves it untouched.
void process_background(FrameProcessor& processor, std::span<std::uint8_t> frame,
                        const Background& background);

void stop_background_processor(SegmentationShared& segmentation, PictureSlot& picture_slot);

bool picture_still_wanted(PictureSlot& slot, std::uint64_t number);

// Body of the picture thread: works through requests until none is left.
void background_worker(std::shared_ptr<PictureSlot> slot, std::uint64_t width,
                       std::uint64_t height);

}  // namespace glimmerframe
