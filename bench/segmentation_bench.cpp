// The segmentation model as the model thread runs it, on that thread alone
// (target: a median of 8 ms or less per run on an idle machine), and the
// frame thread's cost of the background processor at 1080p with a mask
// ready and the model busy (target: the one-pass blur and mix alone plus
// 1 ms at most). A summary after the table prints both beside their targets.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/background/composite.h"
#include "media/background/model.h"
#include "media/background/processor.h"
#include "bench_report.h"

namespace {

using namespace glimmerframe;

constexpr std::uint64_t kWidth = 1920, kHeight = 1080;

std::vector<double> segment_ms, segment_cpu_ms;  // every timed run, for the medians

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void BM_SegmentFrameOneCore(benchmark::State& state) {
    auto model = load_segmentation_model();
    if (!model.ok()) {
        state.SkipWithError(model.error().to_string().c_str());
        return;
    }
    std::vector<std::uint8_t> input(kModelInputBytes);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 37 % 251);
    SegmentationShared shared;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        auto mask = segment_frame(*model, input, shared);
        segment_cpu_ms.push_back(thread_cpu_ms() - c0);
        segment_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!mask.ok()) {
            state.SkipWithError(mask.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(mask->data());
    }
}
BENCHMARK(BM_SegmentFrameOneCore)->Unit(benchmark::kMillisecond)->MinTime(3.0);

std::vector<std::uint8_t> test_frame() {
    std::vector<std::uint8_t> f(kWidth * kHeight * 2);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(16 + (i * 7 + i / 3840 * 5) % 220);
    return f;
}

// Holds the model thread until released. Each benchmark run has its own,
// as the library calls a benchmark function several times.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
};

// A person-shaped blob, published instantly; with a gate the model keeps
// its second input until the gate opens, so the frame thread finds the
// model busy.
class BlobSegmenter : public Segmenter {
public:
    explicit BlobSegmenter(std::shared_ptr<Gate> hold = nullptr) : hold_(std::move(hold)) {}
    Result<std::vector<std::uint8_t>> segment(std::span<const std::uint8_t>, const SegmentationShared&) override {
        if (hold_ && runs_++ > 0) hold_->wait();
        std::vector<std::uint8_t> mask(kModelCells);
        for (std::size_t y = 0; y < kModelHeight; ++y)
            for (std::size_t x = 0; x < kModelWidth; ++x) {
                const double dx = (double(x) - 128) / 60, dy = (double(y) - 100) / 70;
                mask[y * kModelWidth + x] = dx * dx + dy * dy < 1 ? 255 : 0;
            }
        return mask;
    }

private:
    std::shared_ptr<Gate> hold_;
    int runs_ = 0;
};

void process_frames(benchmark::State& state, bool model_busy) {
    ProcessorHooks hooks;
    auto gate = model_busy ? std::make_shared<Gate>() : nullptr;
    hooks.load_segmenter = [gate]() -> Result<std::unique_ptr<Segmenter>> {
        return std::unique_ptr<Segmenter>(std::make_unique<BlobSegmenter>(gate));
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
    if (gate) gate->release();
    processor.reset();
}

// The frame thread when the model is busy: blur and mix only.
void BM_ProcessBackground1080pModelBusy(benchmark::State& state) { process_frames(state, true); }
// The model is free for every frame: each frame is also reduced for the
// model and most bring a new mask to rescale.
void BM_ProcessBackground1080pModelFree(benchmark::State& state) { process_frames(state, false); }

// The pixel work alone, as the processor does it, for comparison.
void BM_BlurAndMixOnly1080p(benchmark::State& state) {
    const auto frame = test_frame();
    auto work = frame;
    std::vector<std::uint8_t> scaled(kWidth * kHeight);
    CompositeScratch scratch;
    BlobSegmenter blob;
    SegmentationShared unused;
    auto mask = blob.segment({}, unused);
    scale_mask(*mask, kModelWidth, kModelHeight, kWidth, kHeight, scaled, scratch);
    for (auto _ : state) {
        state.PauseTiming();
        work = frame;
        state.ResumeTiming();
        blur_composite(work, kWidth, kHeight, 0.6f, scaled, scratch);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_BlurAndMixOnly1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessBackground1080pModelBusy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessBackground1080pModelFree)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    glimmerframe::bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const std::string load = glimmerframe::bench::load_average();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    if (!segment_ms.empty()) {
        const double wall = median(segment_ms), cpu = median(segment_cpu_ms);
        std::printf("\nsegment_frame on the model thread alone: median %.2f ms (thread CPU %.2f ms) over %zu runs; "
                    "target <= 8 ms on an idle machine: %s  (%s)\n",
                    wall, cpu, segment_ms.size(), wall <= 8.0 ? "met" : "MISSED", load.c_str());
    }
    const double busy = reporter.ms("BM_ProcessBackground1080pModelBusy");
    const double pixels = reporter.ms("BM_BlurAndMixOnly1080p");
    if (busy >= 0 && pixels >= 0) {
        std::printf("process_background 1080p, model busy: %.2f ms (CPU %.2f); blur and mix alone %.2f ms (CPU %.2f); "
                    "target <= blur and mix + 1 ms = %.2f ms: %s  (%s)\n",
                    busy, reporter.cpu_ms("BM_ProcessBackground1080pModelBusy"), pixels,
                    reporter.cpu_ms("BM_BlurAndMixOnly1080p"), pixels + 1.0, busy <= pixels + 1.0 ? "met" : "MISSED",
                    load.c_str());
    }
    return 0;
}
