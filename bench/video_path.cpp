// Cost of the video path: 1080p30 H.264 pushed at the camera's pace into the
// decoder and on into a Null output with the window's preview branch, a
// colour look and background blur.
// Reports the process' CPU use per second of video and the delay from a
// packet's push to its frame reaching the output's sink, with the part spent
// decoding (push to the decoder's sink) for comparison.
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
        auto decoder = build_decoder_pipeline(StreamFormat{"h264", 1920, 1080, 30, 0, false}, *out, false);
        if (!decoder.ok()) {
            state.SkipWithError(decoder.error().to_string().c_str());
            return;
        }
        Arrivals decoded, output;
        probe_sink(decoder->pipeline.get(), "appsink", &decoded);
        probe_sink((*out)->pipeline.get(), "fakesink", &output);

        std::vector<Clock::time_point> pushed;
        double cpu0 = cpu_seconds();
        auto start = Clock::now();
        for (size_t i = 0; i < units.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 33333));
            pushed.push_back(Clock::now());
            (void)push_video_packet(*decoder, units[i].bytes, i * 33333, units[i].key);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double cpu = cpu_seconds() - cpu0;
        double video_seconds = units.size() / 30.0;

        std::vector<double> to_decoded, to_output;
        {
            std::lock_guard l1(decoded.mu);
            std::lock_guard l2(output.mu);
            for (size_t i = 0; i < pushed.size() && i < decoded.times.size(); ++i)
                to_decoded.push_back(std::chrono::duration<double, std::milli>(decoded.times[i] - pushed[i]).count());
            for (size_t i = 0; i < pushed.size() && i < output.times.size(); ++i)
                to_output.push_back(std::chrono::duration<double, std::milli>(output.times[i] - pushed[i]).count());
            state.counters["frames_out"] = double(output.times.size());
        }
        state.counters["cpu_cores"] = cpu / (video_seconds + 0.3);
        state.counters["cpu_s_per_video_s"] = cpu / video_seconds;
        state.counters["decode_ms_median"] = percentile(to_decoded, 0.5);
        state.counters["decode_ms_p99"] = percentile(to_decoded, 0.99);
        state.counters["output_ms_median"] = percentile(to_output, 0.5);
        state.counters["output_ms_p99"] = percentile(to_output, 0.99);
        state.counters["added_ms_median"] = percentile(to_output, 0.5) - percentile(to_decoded, 0.5);
    }
}

}  // namespace

BENCHMARK(BM_Decode1080p30IntoNullOutput)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
