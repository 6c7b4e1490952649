/*
 * Cuts H.264 and H.265 byte streams into timed access units, builds key frames whose picture data
 * is noise, and plays or seeks recordings to report what comes out. The bitstream side rests on
 * find_nals, which gives load_access_units its picture boundaries and corrupt_key_frame its
 * parameter sets. write_undecodable_recording passes such a frame to a separate gst-launch
 * process. Playing and seeking share one pipeline shape, opened and closed by a pair of helpers,
 * with frames pulled from its appsink by hand.
 */
#include "helpers/media_helpers.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/process.h"


namespace glimmerframe::testing {

// Without GF_SOURCE_DIR the path is relative to the working directory, which then has to be the
// source root.
std::string video_fixture(const std::string& name) {
    const char* root = std::getenv("GF_SOURCE_DIR");
    return std::string(root ? root : ".") + "/tests/fixtures/video/" + name;
}

namespace {

struct Nal {
    size_t start;  // first byte of the start code
    int type;
};

// Finds each 00 00 01 that has a header byte after it. A zero just before it is counted as part of
// a four-byte start code, so start moves back by one. H.264 keeps the type in the low five bits
// (0x65 gives 5), H.265 in the six bits above the lowest (0x46 gives 35).
std::vector<Nal> find_nals(const std::vector<uint8_t>& d, bool hevc) {
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            size_t start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            uint8_t h = d[i + 3];
            out.push_back({start, hevc ? (h >> 1) & 0x3f : h & 0x1f});
            // Together with the loop's own step this lands on the header byte, past the start
            // code.
            i += 2;
        }
    }
    return out;
}

}  // namespace

std::vector<AccessUnit> load_access_units(const std::string& path, const std::string& codec) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool hevc = codec == "hevc";
    // Access unit delimiter types. The ranges below are the slice types and, for key frames, H.264
    // IDR or H.265 BLA, IDR and CRA.
    int aud = hevc ? 35 : 9;
    auto is_vcl = [&](int t) { return hevc ? t < 32 : (t >= 1 && t <= 5); };
    auto is_key = [&](int t) { return hevc ? (t >= 16 && t <= 21) : t == 5; };

    std::vector<Nal> nals = find_nals(data, hevc);
    std::vector<AccessUnit> units;
    AccessUnit cur;
    bool cur_has_picture = false;
    size_t cur_start = 0;
    // Moves the bytes from cur_start up to end into the current unit. Successive calls meet
    // exactly, so no byte is lost or copied twice.
    auto flush = [&](size_t end) {
        if (end > cur_start) cur.bytes.insert(cur.bytes.end(), data.begin() + cur_start, data.begin() + end);
        cur_start = end;
    };
    for (const Nal& n : nals) {
        // A delimiter closes a unit only once that unit holds a picture. For AUD SPS PPS IDR AUD
        // P, the first AUD closes nothing and the second ends the key unit, giving two units. A
        // stream without delimiters comes out as one unit.
        if (n.type == aud && cur_has_picture) {
            flush(n.start);
            units.push_back(std::move(cur));
            cur = AccessUnit{};
            cur_has_picture = false;
        }
        if (is_vcl(n.type)) cur_has_picture = true;
        if (is_key(n.type)) cur.key = true;
    }
    flush(data.size());
    // Trailing data with no picture in it is dropped, not returned as a unit of its own.
    if (cur_has_picture) units.push_back(std::move(cur));
    // Times follow stream order and start at zero: unit 30 gets 999,990 µs.
    for (size_t i = 0; i < units.size(); ++i) units[i].ts_us = i * 33333;
    return units;
}

// Only the first key unit is used, and the same seed gives the same bytes. When size is smaller
// than the parameter sets plus the five slice bytes, the result is longer than size, as nothing is
// cut.
std::vector<uint8_t> corrupt_key_frame(const std::string& path, size_t size, uint32_t seed) {
    std::vector<uint8_t> out;
    for (const AccessUnit& unit : load_access_units(path, "h264")) {
        if (!unit.key) continue;
        // Keep the SPS and PPS (types 7 and 8) of the first key frame.
        std::vector<Nal> nals = find_nals(unit.bytes, false);
        for (size_t i = 0; i < nals.size(); ++i) {
            if (nals[i].type != 7 && nals[i].type != 8) continue;
            const size_t end = i + 1 < nals.size() ? nals[i + 1].start : unit.bytes.size();
            out.insert(out.end(), unit.bytes.begin() + nals[i].start, unit.bytes.begin() + end);
        }
        break;
    }
    if (out.empty()) throw std::runtime_error("no parameter sets in " + path);
    // A four-byte start code and the header of an IDR slice (type 5).
    for (uint8_t b : {0, 0, 0, 1, 0x65}) out.push_back(b);
    // Escaped as a real slice would be, so it stays one NAL unit.
    std::mt19937 random(seed);
    int zeros = 0;
    while (out.size() < size) {
        uint8_t b = uint8_t(random());
        // After two zeros, a byte of 0 to 3 becomes 3: a random 00 00 01, which would start a new
        // NAL unit, turns into 00 00 03.
        if (zeros >= 2 && b <= 3) b = 3;
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

namespace {

// "filesrc ! decodebin ! videoconvert ! appsink" for `path`, in `state`;
// null when it does not get there.
GstElement* open_recording(const std::string& path, GstState state) {
    // The caller owns the returned pipeline and gives it back through close_recording. sync=false
    // delivers frames as fast as they decode instead of at playback speed.
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GstElement* pipeline = gst_parse_launch(
        "filesrc name=file ! decodebin ! videoconvert ! appsink name=sink sync=false", nullptr);
    if (!pipeline) return nullptr;
    GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
    // Set as a property, not written into the launch text, so spaces or quotes in the path are not
    // parsed as pipeline syntax.
    g_object_set(file, "location", path.c_str(), nullptr);
    gst_object_unref(file);
    // A state change may go on in the background after set_state returns, so get_state waits up to
    // 20 seconds for it. A pipeline has to be back in NULL before its last reference is dropped.
    if (gst_element_set_state(pipeline, state) == GST_STATE_CHANGE_FAILURE ||
        gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

void close_recording(GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

}  // namespace

bool write_undecodable_recording(const std::string& path, const std::string& fixture, size_t frame_size, int frames,
                                 int fps) {
    // Written by another process, so that this one's memory holds nothing of it.
    const std::string frame_file = path + ".frame.h264";
    // The length actually built, not frame_size, sets the data rate below. A 50,000-byte frame at
    // 2 fps gives 100,000 bytes a second, so each copy lasts half a second.
    const std::vector<uint8_t> frame = corrupt_key_frame(fixture, frame_size);
    std::ofstream(frame_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
    // identity's data rate stamps each frame 1/fps after the one before.
    auto run = run_program({"gst-launch-1.0", "-q", "multifilesrc", "location=" + frame_file, "loop=true",
                            "num-buffers=" + std::to_string(frames),
                            "caps=video/x-h264,stream-format=byte-stream,alignment=au", "!", "identity",
                            "datarate=" + std::to_string(frame.size() * size_t(fps)), "!", "h264parse", "!",
                            "mp4mux", "fragment-duration=1000", "!", "filesink", "location=" + path},
                           std::chrono::seconds(300));
    // Removed whether or not the encoder succeeded.
    std::remove(frame_file.c_str());
    return run.ok() && run->exit_status == 0;
}

std::optional<PlayedVideo> play_recording(const std::string& path) {
    GstElement* pipeline = open_recording(path, GST_STATE_PLAYING);
    if (!pipeline) return std::nullopt;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    PlayedVideo played;
    // A null sample means end of stream, an error or 10 seconds without a frame, so a truncated
    // file still yields what was decoded before the break. The buffer belongs to the sample and
    // must not be used after the unref.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (buffer && GST_BUFFER_PTS_IS_VALID(buffer)) {
            ++played.frames;
            played.last_s = std::max(played.last_s, double(GST_BUFFER_PTS(buffer)) / GST_SECOND);
        }
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    close_recording(pipeline);
    if (played.frames == 0) return std::nullopt;
    return played;
}

std::optional<SeekResult> seek_recording(const std::string& path, double to_s) {
    GstElement* pipeline = open_recording(path, GST_STATE_PAUSED);
    if (!pipeline) return std::nullopt;
    std::optional<SeekResult> result;
    gint64 duration = 0;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    // The order matters. The pipeline is paused with a first frame waiting; the flushing seek
    // discards that frame, and get_state waits until the sink holds a new one from the target.
    // ACCURATE asks for the exact position instead of a nearby key frame. If a step fails, the
    // rest are skipped and the result stays empty.
    if (gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration) &&
        gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                gint64(to_s * GST_SECOND)) &&
        gst_element_get_state(pipeline, nullptr, nullptr, 20 * GST_SECOND) != GST_STATE_CHANGE_FAILURE) {
        if (GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 10 * GST_SECOND)) {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (buffer && GST_BUFFER_PTS_IS_VALID(buffer))
                result = SeekResult{double(duration) / GST_SECOND, double(GST_BUFFER_PTS(buffer)) / GST_SECOND};
            gst_sample_unref(sample);
        }
    }
    gst_object_unref(sink);
    close_recording(pipeline);
    return result;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last check covers a condition that came true during the final sleep, and gives a zero
    // limit one try.
    return done();
}

}  // namespace glimmerframe::testing
