// Recording the phone's stream unchanged into MP4 or MKV: the operations by
// which the engine, the session and the window start, feed, stop and watch
// the recorder. The Recorder itself and its GStreamer side are in
// media/recorder_pipeline.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/settings.h"
#include "records/wire.h"

namespace glimmerframe {

class Recorder;

// A video access unit from the session; dropped until the first key frame.
void record_video_packet(Recorder& recorder, bool key_frame, std::uint64_t timestamp_us,
                         std::span<const std::uint8_t> bytes);
// Takes the recording out at once and finishes the file on its own thread.
void stop_recording(Recorder& recorder, std::optional<std::string> reason = std::nullopt);
// 16-bit mono 48 kHz sound from the session, kept in step with the video.
void record_audio(Recorder& recorder, std::uint64_t timestamp_us, std::span<const std::uint8_t> pcm);
// Stops the recording when the codec, size, rotation or mirroring changed.
void check_stream_format(Recorder& recorder, const StreamFormat& format);
// Path and start time of the running recording.
std::optional<std::pair<std::filesystem::path, std::chrono::steady_clock::time_point>> recording_status(
    Recorder& recorder);
// Paths of recordings whose finishers have ended and kept a complete file.
std::vector<std::filesystem::path> collect_finished_recordings(Recorder& recorder);
// Finishers whose results were not collected yet.
bool finishers_pending(Recorder& recorder);
// Waits until every finisher has ended or `deadline` has passed.
void wait_for_finishers(Recorder& recorder, std::chrono::steady_clock::time_point deadline);
std::optional<std::string> take_recording_notice(Recorder& recorder);

// What the start of a recording needs of the live session.
struct LiveStream {
    std::optional<StreamFormat> stream_format;  // none until the video started
    bool phone_has_audio = false;               // the last Capabilities had an audio member
};

// Starts a recording of the live session into a new capture file. `live` is
// none when no phone is connected; `ask_for_key_frame` is called once the
// recording waits for its first key frame.
Status start_recording(const Settings& settings, const std::optional<LiveStream>& live, Recorder& recorder,
                       const std::function<void()>& ask_for_key_frame);

}  // namespace glimmerframe
