// Cost of the video path: 1080p30 H.264 pushed at the camera's pace into the
// decoder and on into a Null output with the window's preview branch, a
// colour look and background blur.
// Reports the process' CPU use per second of video and the delay from a
// packet's push to its frame reaching the output's sink, with the part spent
// decoding (push to the decoder's sink) for comparison.
//
// The stream is made once with tests/make_video_fixtures.sh into
// $TMPDIR/glimmerframe-bench (a moving ball, key frame every second).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "process.h"
#include "video.h"

using namespace glimmerframe;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Unit {
    std::vector<uint8_t> bytes;
    bool key;
};

// Splits an H.264 byte stream at its access unit delimiters.
std::vector<Unit> h264_units(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Unit> units;
    size_t start = 0;
    bool key = false, picture = false;
    for (size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] || d[i + 1] || d[i + 2] != 1) continue;
        size_t sc = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
        int type = d[i + 3] & 0x1f;
        if (type == 9 && picture) {
            units.push_back({std::vector<uint8_t>(d.begin() + start, d.begin() + sc), key});
            start = sc;
            key = picture = false;
        }
        if (type == 1 || type == 5) picture = true;
        if (type == 5) key = true;
        i += 2;
    }
    if (picture) units.push_back({std::vector<uint8_t>(d.begin() + start, d.end()), key});
    return units;
}

std::string bench_stream() {
    fs::path dir = fs::temp_directory_path() / "glimmerframe-bench";
    fs::path file = dir / "ball-1920x1080.h264";
    if (!fs::exists(file)) {
        fs::path script = fs::path(__FILE__).parent_path().parent_path() / "tests" / "make_video_fixtures.sh";
        auto made = run_program({script.string(), dir.string(), "1920", "1080", "300", "ball", "h264"},
                                std::chrono::minutes(5));
        if (!made.ok() || made->exit_status != 0) return {};
    }
    return file.string();
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Arrival times of buffers at a pad, in order.
struct Arrivals {
    std::mutex mu;
    std::vector<Clock::time_point> times;
};

GstPadProbeReturn note_arrival(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* a = static_cast<Arrivals*>(data);
    auto now = Clock::now();
    std::lock_guard lock(a->mu);
    a->times.push_back(now);
    return GST_PAD_PROBE_OK;
}

// Probes the sink pad of the first element whose factory is `factory`.
void probe_sink(GstElement* pipeline, const char* factory, Arrivals* arrivals) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(element);
        if (f && std::string(GST_OBJECT_NAME(f)) == factory) {
            GstPad* pad = gst_element_get_static_pad(element, "sink");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_arrival, arrivals, nullptr);
            gst_object_unref(pad);
            g_value_reset(&item);
            break;
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))];
}

void BM_Decode1080p30IntoNullOutput(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    std::string path = bench_stream();
    if (path.empty()) {
        state.SkipWithError("could not make the 1080p stream (x264enc missing?)");
        return;
    }
    std::vector<Unit> units = h264_units(path);

    for (auto _ : state) {
        auto slot = std::make_shared<PreviewSlot>();
        Effects effects;
        effects.look = Look::Warm;
        effects.background = Background::Blur{0.6f};
        auto out = start_output_pipeline(OutputTarget::null(), 1920, 1080, 30, slot, make_live_effects(effects));
        if (!out.ok()) {
            state.SkipWithError(out.error().to_string().c_str());
            return;
        }
        {
            // No idle pictures between the timed frames.
            std::lock_guard lock((*out)->last_frame_mu);
            (*out)->last_frame = Clock::now() + std::chrono::hours(1);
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
