// Shared by the video benchmarks: the 1080p test stream, CPU time and
// buffer arrival times at a pipeline's sink.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "media/effects.h"
#include "media/output.h"
#include "base/process.h"
#include "media/video.h"

namespace glimmerframe::bench {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Unit {
    std::vector<uint8_t> bytes;
    bool key;
};

// Splits an H.264 byte stream at its access unit delimiters.
inline std::vector<Unit> h264_units(const std::string& path) {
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

inline std::string bench_stream() {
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

inline double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Arrival times of buffers at a pad, in order.
struct Arrivals {
    std::mutex mu;
    std::vector<Clock::time_point> times;
};

inline GstPadProbeReturn note_arrival(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* a = static_cast<Arrivals*>(data);
    auto now = Clock::now();
    std::lock_guard lock(a->mu);
    a->times.push_back(now);
    return GST_PAD_PROBE_OK;
}

// Probes the sink pad of the first element whose factory is `factory`.
inline void probe_sink(GstElement* pipeline, const char* factory, Arrivals* arrivals) {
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

// The 1080p output with a look and a blurred background; idle pictures are held
// off so only the timed frames reach its sink.
inline Result<std::shared_ptr<OutputPipeline>> start_bench_output() {
    auto slot = std::make_shared<PreviewSlot>();
    Effects effects;
    effects.look = Look::Warm;
    effects.background = Background::Blur{0.6f};
    auto out = start_output_pipeline(OutputTarget::null(), 1920, 1080, 30, slot, make_live_effects(effects));
    if (!out.ok()) return out;
    (*out)->note_frame(Clock::now() + std::chrono::hours(1));
    return out;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))];
}

}  // namespace glimmerframe::bench
