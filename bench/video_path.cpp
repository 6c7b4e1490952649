// Cost of the video path: 1080p30 H.264 pushed at the camera's pace into the
// decoder and on into a Null output with the window's preview branch, a
// colour look and background blur.
// Reports the process' CPU use per second of video and the delay from a
// packet's push to its frame reaching the output's sink, frames paired with
// packets by timestamp (median, p99, and p99 without the first second).
//
// The stream is made once with tests/make_video_fixtures.sh into
// $TMPDIR/glimmerframe-bench (a moving ball, key frame every second).
#include <benchmark/benchmark.h>

#include <thread>

#include "video_bench_support.h"

using namespace glimmerframe;
using namespace glimmerframe::bench;

namespace {

void BM_Decode1080p30IntoNullOutput(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    std::string path = bench_stream();
    if (path.empty()) {
        state.SkipWithError("could not make the 1080p stream (x264enc missing?)");
        return;
    }
    std::vector<Unit> units = h264_units(path);

    for (auto _ : state) {
        auto out = start_bench_output();
        if (!out.ok()) {
            state.SkipWithError(out.error().to_string().c_str());
            return;
        }
        auto decoder =
            build_decoder_pipeline(StreamFormat{"h264", 1920, 1080, 30, 0, false}, output_frame_sinks(*out), false);
        if (!decoder.ok()) {
            state.SkipWithError(decoder.error().to_string().c_str());
            return;
        }
        // Decoded frames are noted at the decoder's sink by the tracer, with
        // their stamps; output frames are paired with them by stamp.
        FrameStamps output;
        trace_decoded_frames(&output);
        probe_sink((*out)->pipeline.get(), "fakesink", &output);

        std::map<uint64_t, Clock::time_point> pushed;
        double cpu0 = cpu_seconds();
        auto start = Clock::now();
        for (size_t i = 0; i < units.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 33333));
            pushed[uint64_t(i) * 33333 * 1000] = Clock::now();
            (void)push_video_packet(*decoder, units[i].bytes, i * 33333, units[i].key);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double cpu = cpu_seconds() - cpu0;
        double video_seconds = units.size() / 30.0;
        trace_decoded_frames(nullptr);

        const Delays delays = delays_by_timestamp(pushed, output);
        state.counters["frames_out"] = double(delays.all_ms.size());
        state.counters["frames_unmatched"] = double(delays.unmatched);
        state.counters["frames_after_skip"] = double(delays.rebuilt);
        state.counters["cpu_cores"] = cpu / (video_seconds + 0.3);
        state.counters["cpu_s_per_video_s"] = cpu / video_seconds;
        state.counters["output_ms_median"] = percentile(delays.all_ms, 0.5);
        state.counters["output_ms_p99"] = percentile(delays.all_ms, 0.99);
        state.counters["output_ms_p99_after_1s"] = percentile(delays.settled_ms, 0.99);
    }
}

}  // namespace

BENCHMARK(BM_Decode1080p30IntoNullOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
