// One run of the segmentation model with its post-processing, on one core
// (target: 8 ms or less).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "background/model.h"
#include "background/processor.h"

namespace {

void BM_SegmentFrameOneCore(benchmark::State& state) {
    cv::setNumThreads(1);
    auto model = glimmerframe::load_segmentation_model();
    if (!model.ok()) {
        state.SkipWithError(model.error().to_string().c_str());
        return;
    }
    std::vector<std::uint8_t> input(glimmerframe::kModelInputBytes);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 37 % 251);
    glimmerframe::SegmentationShared shared;
    for (auto _ : state) {
        auto mask = glimmerframe::segment_frame(*model, input, shared);
        if (!mask.ok()) {
            state.SkipWithError(mask.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(mask->data());
    }
}
BENCHMARK(BM_SegmentFrameOneCore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
