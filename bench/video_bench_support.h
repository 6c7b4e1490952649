// Shared by the video benchmarks: the 1080p test stream, CPU time and
// frames followed from the decoder to the output by their timestamps.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "media/effects.h"
#include "media/output_pipeline.h"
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

// A 10 s 1080p30 H.264 stream of tests/make_video_fixtures.sh's `pattern`,
// made once per machine.
inline std::string bench_stream(const std::string& pattern = "ball") {
    fs::path dir = fs::temp_directory_path() / "glimmerframe-bench";
    fs::path file = dir / (pattern + "-1920x1080.h264");
    if (!fs::exists(file)) {
        fs::path script = fs::path(GF_SOURCE_DIR) / "tests" / "make_video_fixtures.sh";
        auto made = run_program({script.string(), dir.string(), "1920", "1080", "300", pattern, "h264"},
                                std::chrono::minutes(5));
        if (!made.ok() || made->exit_status != 0) return {};
    }
    return file.string();
}

// The fake phone as another process; its first line on standard output
// names its port and certificate fingerprint.
struct PhoneProcess {
    pid_t pid = -1;
    int port = 0;
    std::string fingerprint;
    Clock::time_point listening_at;
};

inline PhoneProcess start_fake_phone(const std::string& log, const std::string& scenario) {
    const fs::path script = fs::path(GF_SOURCE_DIR) / "tests" / "support" / "fake_phone.py";
    int fds[2];
    if (pipe(fds) != 0) return {};
    PhoneProcess phone;
    phone.pid = fork();
    if (phone.pid == 0) {
        dup2(fds[1], 1);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execl("/usr/bin/python3", "python3", script.c_str(), "--log", log.c_str(), "--scenario", scenario.c_str(),
              nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    phone.listening_at = Clock::now();
    close(fds[0]);
    if (sscanf(line.c_str(), "listening port=%d", &phone.port) != 1) return {};
    auto at = line.find("fingerprint=");
    if (at != std::string::npos) phone.fingerprint = line.substr(at + 12);
    return phone;
}

inline double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Probes the sink pad of the first element whose factory is `factory`.
inline void probe_sink(GstElement* pipeline, const char* factory, GstPadProbeCallback callback, gpointer data) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(element);
        if (f && std::string(GST_OBJECT_NAME(f)) == factory) {
            GstPad* pad = gst_element_get_static_pad(element, "sink");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, data, nullptr);
            gst_object_unref(pad);
            g_value_reset(&item);
            break;
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

// Frames followed by their timestamps: the decoder's presentation time is
// noted, per memory block, as a frame enters a decoder's sink named "sink";
// the output's sink then finds the time by the block it receives (frames
// are written in place, so the block stays the same). Every decoder built
// in this process is seen, even one made inside a session.
struct FrameStamps {
    struct Arrival {
        Clock::time_point at;
        std::optional<uint64_t> pts_ns;  // none: not a decoded frame, or copied
        bool first_decoder = true;       // stamps restart with each new decoder
    };
    struct Stamp {
        uint64_t pts_ns;
        bool first_decoder;
    };
    std::mutex mu;
    std::string first_pipeline;  // the first decoder's pipeline, by its unique name
    std::map<const GstMemory*, Stamp> pts_of_block;
    std::vector<Arrival> arrivals;
};

struct StampTracer {
    GstTracer parent;
};
struct StampTracerClass {
    GstTracerClass parent_class;
};
G_DEFINE_TYPE(StampTracer, stamp_tracer, GST_TYPE_TRACER)
static void stamp_tracer_class_init(StampTracerClass*) {}
static void stamp_tracer_init(StampTracer*) {}

inline FrameStamps*& traced_stamps() {
    static FrameStamps* stamps = nullptr;
    return stamps;
}

inline void note_decoded(GObject*, GstClockTime, GstPad* pad, GstBuffer* buffer) {
    FrameStamps* stamps = traced_stamps();
    GstPad* peer = gst_pad_get_peer(pad);
    if (!stamps || !peer) return;
    GstElement* element = gst_pad_get_parent_element(peer);
    gst_object_unref(peer);
    if (!element) return;
    GstElementFactory* f = gst_element_get_factory(element);
    const bool decoder_sink = f && std::string(GST_OBJECT_NAME(f)) == "appsink" &&
                              std::string(GST_OBJECT_NAME(element)) == "sink";
    GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
    const std::string pipeline = parent ? GST_OBJECT_NAME(parent) : "";
    if (parent) gst_object_unref(parent);
    gst_object_unref(element);
    if (!decoder_sink || gst_buffer_n_memory(buffer) == 0 || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
    std::lock_guard lock(stamps->mu);
    if (stamps->first_pipeline.empty()) stamps->first_pipeline = pipeline;
    stamps->pts_of_block[gst_buffer_peek_memory(buffer, 0)] =
        FrameStamps::Stamp{GST_BUFFER_PTS(buffer), pipeline == stamps->first_pipeline};
}

inline GstPadProbeReturn note_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* stamps = static_cast<FrameStamps*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const auto now = Clock::now();
    std::lock_guard lock(stamps->mu);
    FrameStamps::Arrival a{now, std::nullopt, true};
    if (gst_buffer_n_memory(buffer) > 0) {
        auto it = stamps->pts_of_block.find(gst_buffer_peek_memory(buffer, 0));
        if (it != stamps->pts_of_block.end()) {
            a.pts_ns = it->second.pts_ns;
            a.first_decoder = it->second.first_decoder;
            stamps->pts_of_block.erase(it);  // the block returns to its pool
        }
    }
    stamps->arrivals.push_back(a);
    return GST_PAD_PROBE_OK;
}

// Starts noting decoded frames into `stamps` (one at a time per process).
inline void trace_decoded_frames(FrameStamps* stamps) {
    static GstTracer* tracer = [] {
        auto* t = GST_TRACER(g_object_new(stamp_tracer_get_type(), nullptr));
        gst_tracing_register_hook(t, "pad-push-pre", G_CALLBACK(note_decoded));
        return t;
    }();
    (void)tracer;
    traced_stamps() = stamps;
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

inline void probe_sink(GstElement* pipeline, const char* factory, FrameStamps* stamps) {
    probe_sink(pipeline, factory, note_output, stamps);
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * (v.size() - 1) + 0.5))];
}

// Delays from sending to output, paired by timestamp: `sent` maps a
// presentation time (ns from the first packet) to its send time.
struct Delays {
    std::vector<double> all_ms, settled_ms;  // settled: sent a second or more after the first
    size_t unmatched = 0;                    // output frames without a decoded stamp
    size_t rebuilt = 0;  // frames of a decoder rebuilt after skipping ahead: its stamps start anew
};

inline Delays delays_by_timestamp(const std::map<uint64_t, Clock::time_point>& sent, FrameStamps& stamps) {
    Delays d;
    if (sent.empty()) return d;
    const Clock::time_point first = sent.begin()->second;
    std::lock_guard lock(stamps.mu);
    for (const auto& a : stamps.arrivals) {
        if (!a.first_decoder) {
            ++d.rebuilt;
            continue;
        }
        auto it = a.pts_ns ? sent.find(*a.pts_ns) : sent.end();
        if (it == sent.end()) {
            ++d.unmatched;
            continue;
        }
        const double ms = std::chrono::duration<double, std::milli>(a.at - it->second).count();
        d.all_ms.push_back(ms);
        if (it->second - first >= std::chrono::seconds(1)) d.settled_ms.push_back(ms);
    }
    return d;
}

}  // namespace glimmerframe::bench
