// The recorder's GStreamer side: the recording pipeline, the Recorder that
// holds it and its finishers, and the recorder as a packet sink of the
// session. Callers that only start, stop and watch recordings use
// media/recorder.h.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logging.h"
#include "media/gst.h"
#include "media/recorder.h"
#include "media/sinks.h"
#include "records/settings.h"
#include "records/wire.h"

namespace glimmerframe {

inline constexpr std::uint64_t kMaxSilenceBlockUs = 1'000'000;
inline constexpr std::uint64_t kSilenceLagUs = 300'000;
inline constexpr std::uint64_t kLateSoundToleranceUs = 5'000;
// A jump of the phone's clock larger than this is not filled with silence:
// the sound track skips ahead instead of queueing unbounded zeros.
inline constexpr std::uint64_t kMaxSilenceFillUs = 60'000'000;

struct Recording {
    std::optional<std::uint64_t> first_key_us;
    std::filesystem::path path;
    StreamFormat format;
    std::chrono::steady_clock::time_point started;
    ElementPtr pipeline;
    ElementPtr video_src;
    ElementPtr audio_src;  // null when the recording has no sound track
    std::uint64_t audio_next_us = 0;
    std::uint64_t video_end_us = 0;
    std::unique_ptr<logging::LogThrottle> refused_audio = std::make_unique<logging::LogThrottle>();
    std::unique_ptr<logging::LogThrottle> refused_frame = std::make_unique<logging::LogThrottle>();
};

// What a finisher thread reports once the file is closed.
struct FinishedRecording {
    std::optional<std::filesystem::path> saved;  // the file was kept and is complete
    std::optional<std::string> notice;           // for the user, when there is something to say
};

// Shared by the engine, the session and the window, which call its
// operations (media/recorder.h). Its three parts have their own locks and no operation
// holds two of them at once.
class Recorder {
private:
    void add_finisher(std::future<FinishedRecording> finisher);
    friend void record_video_packet(Recorder&, bool, std::uint64_t, std::span<const std::uint8_t>);
    friend void record_audio(Recorder&, std::uint64_t, std::span<const std::uint8_t>);
    friend void check_stream_format(Recorder&, const StreamFormat&);
    friend void stop_recording(Recorder&, std::optional<std::string>);
    friend std::optional<std::pair<std::filesystem::path, std::chrono::steady_clock::time_point>>
    recording_status(Recorder&);
    friend std::vector<std::filesystem::path> collect_finished_recordings(Recorder&);
    friend bool finishers_pending(Recorder&);
    friend void wait_for_finishers(Recorder&, std::chrono::steady_clock::time_point);
    friend std::optional<std::string> take_recording_notice(Recorder&);
    friend void adopt_recording(Recorder&, Recording);
    friend ElementPtr recording_element(Recorder&, const char*);
    friend Status start_recording(const Settings&, const std::optional<LiveStream>&, Recorder&,
                                  const std::function<void()>&);

    std::mutex notice_mutex;
    std::optional<std::string> notice;  // guarded by notice_mutex

    std::mutex finishers_mutex;
    std::vector<std::future<FinishedRecording>> finishers;  // guarded by finishers_mutex

    std::mutex recording_mutex;
    std::optional<Recording> recording;  // guarded by recording_mutex
};

// Puts a recording made elsewhere (tests build their own pipelines) in the
// recorder, replacing any.
void adopt_recording(Recorder& recorder, Recording recording);
// An element of the running recording's pipeline by name (tests probe it).
ElementPtr recording_element(Recorder& recorder, const char* name);

// Pushes one block of sound at `time_us`; returns the end of the block.
std::uint64_t record_audio_packet(GstElement* audio_src, std::uint64_t time_us, std::vector<std::uint8_t> bytes,
                                  logging::LogThrottle* refused = nullptr);

// Releases `element` and returns "recording pipeline is not a pipeline".
Error recording_not_a_pipeline_error(GstElement* element);
// Sets a property from text the way GLib converts it; a missing property or
// a value it cannot take is a broken invariant (logged, then abort).
void set_string_property(GstElement* element, const char* name, const std::string& text);
[[noreturn]] void property_not_found_panic(const char* name, const char* type_name);

// The recorder as a packet sink of the session: a format change stops a
// recording of the old format, packets are recorded, and the end of the
// session stops the recording ("the phone disconnected").
class RecorderSink final : public PacketSink {
public:
    explicit RecorderSink(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
    Status open(const StreamFormat& format) override {
        check_stream_format(*recorder_, format);
        return {};
    }
    Status push(bool key_frame, std::uint64_t ts_us, std::span<const std::uint8_t> access_unit) override {
        record_video_packet(*recorder_, key_frame, ts_us, access_unit);
        return {};
    }
    void close() override { stop_recording(*recorder_, "the phone disconnected"); }

private:
    std::shared_ptr<Recorder> recorder_;
};

// The launch description of a recording pipeline (nothing in it comes from
// outside: the codec is mapped to fixed names, the path is set later).
std::string recording_launch_description(const StreamFormat& format, CaptureFormat container,
                                         const std::optional<std::string>& aac_encoder);

}  // namespace glimmerframe
