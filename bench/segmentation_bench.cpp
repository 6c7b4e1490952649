// The segmentation model on one core (target: 8 ms or less per run), and
// the frame thread's cost of the background processor at 1080p with a mask
// ready (target: the blur and mix alone plus 1 ms at most).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "media/background/composite.h"
#include "media/background/model.h"
#include "media/background/processor.h"

namespace {

using namespace glimmerframe;

constexpr std::uint64_t kWidth = 1920, kHeight = 1080;

void BM_SegmentFrameOneCore(benchmark::State& state) {
    cv::setNumThreads(1);
    auto model = load_segmentation_model();
    if (!model.ok()) {
        state.SkipWithError(model.error().to_string().c_str());
        return;
    }
    std::vector<std::uint8_t> input(kModelInputBytes);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 37 % 251);
    SegmentationShared shared;
    for (auto _ : state) {
        auto mask = segment_frame(*model, input, shared);
        if (!mask.ok()) {
            state.SkipWithError(mask.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(mask->data());
    }
    cv::setNumThreads(-1);
}
BENCHMARK(BM_SegmentFrameOneCore)->Unit(benchmark::kMillisecond);

std::vector<std::uint8_t> test_frame() {
    std::vector<std::uint8_t> f(kWidth * kHeight * 2);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(16 + (i * 7 + i / 3840 * 5) % 220);
    return f;
}

// A person-shaped blob, published instantly; with `hold` set the model
// keeps its second input, so the frame thread finds the model busy.
class BlobSegmenter : public Segmenter {
public:
    explicit BlobSegmenter(bool hold) : hold_(hold) {}
    Result<std::vector<std::uint8_t>> segment(std::span<const std::uint8_t>, const SegmentationShared&) override {
        if (hold_ && runs_++ > 0) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return released_; });
        }
        std::vector<std::uint8_t> mask(kModelCells);
        for (std::size_t y = 0; y < kModelHeight; ++y)
            for (std::size_t x = 0; x < kModelWidth; ++x) {
                const double dx = (double(x) - 128) / 60, dy = (double(y) - 100) / 70;
                mask[y * kModelWidth + x] = dx * dx + dy * dy < 1 ? 255 : 0;
            }
        return mask;
    }
    static void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    bool hold_;
    int runs_ = 0;
    static inline std::mutex mu_;
    static inline std::condition_variable cv_;
    static inline bool released_ = false;
};

void process_frames(benchmark::State& state, bool model_busy) {
    ProcessorHooks hooks;
    hooks.load_segmenter = [model_busy]() -> Result<std::unique_ptr<Segmenter>> {
        return std::unique_ptr<Segmenter>(std::make_unique<BlobSegmenter>(model_busy));
    };
    auto processor = new_frame_processor(kWidth, kHeight, hooks);
    const auto frame = test_frame();
    auto work = frame;
    const Background blur = BackgroundBlur{0.6f};
    for (int i = 0; i < 500; ++i) {  // until a mask is published
        work = frame;
        process_background(*processor, work, blur);
        std::lock_guard lock(processor->segmentation->output_mutex);
        if (processor->segmentation->output.mask) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto _ : state) {
        state.PauseTiming();
        work = frame;
        state.ResumeTiming();
        process_background(*processor, work, blur);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
    BlobSegmenter::release();
    processor.reset();
}

// The frame thread when the model is busy: blur and mix only.
void BM_ProcessBackground1080pModelBusy(benchmark::State& state) { process_frames(state, true); }
// The model is free for every frame: each frame is also reduced for the
// model and most bring a new mask to rescale.
void BM_ProcessBackground1080pModelFree(benchmark::State& state) { process_frames(state, false); }

// The pixel work alone, for comparison.
void BM_BlurAndMixOnly1080p(benchmark::State& state) {
    const auto frame = test_frame();
    auto work = frame;
    std::vector<std::uint8_t> blurred(frame.size()), scaled(kWidth * kHeight);
    CompositeScratch scratch;
    BlobSegmenter blob(false);
    SegmentationShared unused;
    auto mask = blob.segment({}, unused);
    scale_mask(*mask, kModelWidth, kModelHeight, kWidth, kHeight, scaled, scratch);
    for (auto _ : state) {
        state.PauseTiming();
        work = frame;
        state.ResumeTiming();
        blur_background(work, kWidth, kHeight, 0.6f, blurred, scratch);
        composite_person(work, blurred, scaled, kWidth, kHeight);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_BlurAndMixOnly1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessBackground1080pModelBusy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessBackground1080pModelFree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
