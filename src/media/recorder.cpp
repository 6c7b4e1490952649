/*
 * Records the live stream to MP4 or MKV through a GStreamer pipeline fed by appsrc elements.
 * start_recording puts a running pipeline into the recorder's slot, and record_video_packet and
 * record_audio push into it under recording_mutex, on a time line that starts at the first key
 * frame. A stop, a changed format or a posted pipeline error moves the Recording out of the slot,
 * and finish_recording completes the file on its own thread. collect_finished_recordings later
 * picks up the results, returns the saved paths and leaves a notice for take_recording_notice.
 */
#include "media/recorder_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gst/app/gstappsrc.h>

#include <algorithm>

#include "base/text.h"
#include "media/capture_files.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "glimmerframe_receiver::capture";
constexpr std::uint64_t kSampleRate = 48'000;
// Times on the recording's time line must fit in GStreamer's nanoseconds.
constexpr std::uint64_t kMaxTimelineUs = (UINT64_MAX - 1) / 1000;
constexpr auto kFinisherWait = std::chrono::seconds(5);
// What a recording's sources may hold while the pipeline is stuck; beyond
// it packets are refused rather than kept in memory.
constexpr guint64 kMaxQueuedVideoBytes = 16 << 20;
constexpr guint64 kMaxQueuedAudioBytes = 2 << 20;

std::shared_ptr<spdlog::logger> log() { return logging::get(kTarget); }

// A file name for people: invalid UTF-8 shown as U+FFFD.
std::string display_name(const fs::path& path) { return utf8_lossy(path.filename().string()); }

// 30 fps gives 33,333; a format with 0 fps counts as 1 fps, a full second.
std::uint64_t frame_duration_us(const StreamFormat& format) { return 1'000'000 / std::max<std::uint32_t>(format.fps, 1); }

void warn_throttled(logging::LogThrottle* throttle, const char* text) {
    // Without a throttle each call is logged as a first one; with one, an empty count means that
    // this report is held back.
    std::optional<std::uint64_t> count = throttle ? throttle->hit() : std::optional<std::uint64_t>(1);
    if (!count) return;
    if (*count == 1) log()->warn("{}", text);
    else log()->warn("{} ({} times since the last report)", text, *count);
}

// Zeros up to `target_us`, in blocks of at most a second.
void fill_silence(Recording& r, std::uint64_t target_us) {
    if (!r.audio_src || target_us <= r.audio_next_us) return;
    if (target_us - r.audio_next_us > kMaxSilenceFillUs) {
        log()->warn("the phone's clock jumped {} ms ahead; the sound track skips the gap",
                    (target_us - r.audio_next_us) / 1000);
        // Only the position moves, so the next buffer's timestamp carries the jump and no silence
        // is queued for it.
        r.audio_next_us = target_us;
        return;
    }
    while (r.audio_next_us < target_us) {
        std::uint64_t chunk = std::min(target_us - r.audio_next_us, kMaxSilenceBlockUs);
        // At least one sample, because an empty block would not advance the time and the loop
        // would not end. A rest of 10 us is 0 samples by division; the one sample written advances
        // 20 us, so audio_next_us can end slightly past the target.
        std::uint64_t samples = std::max<std::uint64_t>(chunk * kSampleRate / 1'000'000, 1);
        r.audio_next_us = record_audio_packet(r.audio_src.get(), r.audio_next_us,
                                              std::vector<std::uint8_t>(2 * samples, 0), r.refused_audio.get());
    }
}

// Takes ownership of `buffer`; false when the push was refused, also when
// the source already holds `max_bytes`.
bool push_bounded(GstElement* src, GstBuffer* buffer, guint64 max_bytes) {
    // The level is tested before the push, so the last buffer accepted may take it past
    // `max_bytes`. A refused buffer is released here, while gst_app_src_push_buffer takes
    // ownership even when it fails.
    if (gst_app_src_get_current_level_bytes(GST_APP_SRC(src)) >= max_bytes) {
        gst_buffer_unref(buffer);
        return false;
    }
    return gst_app_src_push_buffer(GST_APP_SRC(src), buffer) == GST_FLOW_OK;
}

std::string error_text(GstMessage* msg) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::string text = err && err->message ? err->message : "unknown pipeline error";
    if (err) g_error_free(err);
    return text;
}

// An error the running pipeline posted (a full disk, a removed drive).
std::optional<std::string> posted_failure(const Recording& r) {
    // Runs after every packet and does not wait. Popping with a filter discards the other
    // messages, so they do not pile up on the bus during a long recording.
    BusPtr bus{gst_element_get_bus(r.pipeline.get())};
    if (!bus) return std::nullopt;
    MessagePtr msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (!msg) return std::nullopt;
    return error_text(msg.get());
}

// `failure`: the error the pipeline posted while it ran; it will not reach
// its end then, so nothing is waited for.
FinishedRecording finish_recording(Recording r, std::optional<std::string> reason,
                                   std::optional<std::string> failure) {
    const bool had_key = r.first_key_us.has_value();
    // Both sources have to end, since the muxer closes the file only after all its tracks have.
    gst_app_src_end_of_stream(GST_APP_SRC(r.video_src.get()));
    if (r.audio_src) gst_app_src_end_of_stream(GST_APP_SRC(r.audio_src.get()));

    // A null bus skips the wait below.
    BusPtr bus{failure ? nullptr : gst_element_get_bus(r.pipeline.get())};
    if (bus) {
        while (true) {
            MessagePtr msg(gst_bus_timed_pop(
                bus.get(), std::chrono::duration_cast<std::chrono::nanoseconds>(kFinisherWait).count()));
            if (!msg) {
                failure = "the file was not finished within 5 seconds";
                break;
            }
            GstMessageType type = GST_MESSAGE_TYPE(msg.get());
            if (type == GST_MESSAGE_ERROR) failure = error_text(msg.get());
            // Other messages are passed over. The end of stream appears on the bus only when it
            // has passed the muxer and reached the file sink.
            if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) break;
        }
    }
    // Stops the streaming threads and closes the file, so it comes before the file is looked at,
    // removed or renamed below. A pipeline must also be in this state before its last reference
    // goes.
    gst_element_set_state(r.pipeline.get(), GST_STATE_NULL);
    r.audio_src.reset();
    r.video_src.reset();
    r.pipeline.reset();

    const std::string prefix = reason ? "Recording stopped because " + *reason + ". " : std::string();
    FinishedRecording out;
    // Without a key frame no video was pushed, so the file is only the reserved name and is
    // removed, whether or not the pipeline failed as well.
    if (!had_key) {
        std::error_code ec;
        fs::remove(r.path, ec);
        out.notice = prefix.empty() ? "Recording stopped. Nothing was recorded." : prefix + "Nothing was recorded.";
        return out;
    }
    // The folder may have been removed while recording: the muxer then
    // finished a file that nobody can reach.
    struct stat st {};
    // Only these two errors show that the file is gone; any other stat failure proves nothing and
    // leaves the result as it is.
    if (!failure && ::stat(r.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        log()->error("recording failed: {}: the file no longer exists", r.path.string());
        out.notice = prefix + "The recording failed: " + display_name(r.path) + " no longer exists.";
        return out;
    }
    if (failure) {
        log()->error("recording failed: {}: {}", r.path.string(), *failure);
        // An incomplete file must not be listed as a capture: set it aside
        // under a name the strip does not list, keeping what was written.
        fs::path aside = r.path;
        // Appends to the name itself: "a.mp4" becomes "a.mp4.incomplete".
        aside += ".incomplete";
        std::string text = prefix + "The recording failed: " + *failure;
        if (!text.ends_with('.')) text += '.';  // GStreamer's texts often end with their own
        // A file that holds nothing (a full disk from the start) is of no use.
        struct stat written {};
        // lstat does not follow links, so only an empty regular file at this very path is removed.
        if (::lstat(r.path.c_str(), &written) == 0 && S_ISREG(written.st_mode) && written.st_size == 0) {
            std::error_code ec;
            fs::remove(r.path, ec);
            out.notice = text + " Nothing was recorded.";
            return out;
        }
        // An existing file of that name is not overwritten; the rename then fails, and the
        // recording stays under its own name with a warning in the log.
        if (::renameat2(AT_FDCWD, r.path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            text += " The incomplete file was kept as " + display_name(aside) + ".";
        } else {
            log()->warn("could not set the incomplete recording aside: {}", std::strerror(errno));
        }
        out.notice = text;
        return out;
    }
    log()->info("recording saved: {}", r.path.string());
    out.saved = r.path;
    // An ordinary stop has no reason and so saves without a notice.
    if (reason) out.notice = prefix + "Saved " + display_name(r.path) + ".";
    return out;
}

// Everything after the recording left its slot.
std::future<FinishedRecording> finish_stop(Recording r, std::optional<std::string> reason,
                                           std::optional<std::string> failure = std::nullopt) {
    // Brings the sound up to the end of the last video frame, so that both tracks end together. It
    // has to happen before the sources are told that the stream ends; a failed pipeline would take
    // nothing more.
    if (r.audio_src && !failure) fill_silence(r, r.video_end_us);
    // The wait for the muxer happens on a separate thread, not in the caller. The future must be
    // kept, through add_finisher, because destroying one from std::async blocks until its thread
    // is done.
    return std::async(std::launch::async, finish_recording, std::move(r), std::move(reason), std::move(failure));
}

// Runs `push` on the recording in `slot` under `mutex`. A pipeline that
// failed by then leaves the slot; its finisher, started once the lock is
// released, is returned.
template <typename Push>
std::optional<std::future<FinishedRecording>> push_to_recording(std::mutex& mutex, std::optional<Recording>& slot,
                                                                Push&& push) {
    std::optional<std::pair<Recording, std::string>> failed;
    {
        std::lock_guard lock(mutex);
        if (!slot) return std::nullopt;
        push(*slot);
        if (std::optional<std::string> failure = posted_failure(*slot)) {
            // The slot is reset as well as moved from: a moved-from optional still holds a value,
            // and the next packet would be pushed into an emptied Recording.
            failed.emplace(std::move(*slot), std::move(*failure));
            slot.reset();
        }
    }
    if (!failed) return std::nullopt;
    return finish_stop(std::move(failed->first), std::nullopt, std::move(failed->second));
}

// The first installed name wins. Only the factory is looked up, so its reference is dropped at
// once, and the returned name is a literal that stays valid.
const char* first_aac_encoder() {
    for (const char* name : {"fdkaacenc", "avenc_aac", "faac"}) {
        if (GstElementFactory* f = gst_element_factory_find(name)) {
            gst_object_unref(f);
            return name;
        }
    }
    return nullptr;
}

}  // namespace

// Returns the time at which the next packet starts. Samples are 16-bit mono, so 960 bytes are 480
// samples and advance the time by 10,000 us. A refused packet advances it just the same, which
// keeps later sound in its place.
std::uint64_t record_audio_packet(GstElement* audio_src, std::uint64_t time_us, std::vector<std::uint8_t> bytes,
                                  logging::LogThrottle* refused) {
    const std::uint64_t samples = bytes.size() / 2;
    const std::uint64_t duration_us = samples * 1'000'000 / kSampleRate;
    if (bytes.empty()) return time_us;
    // The buffer wraps the vector's memory without copying it. The vector therefore lives on the
    // heap until GStreamer drops the memory and calls the lambda, possibly on a pipeline thread,
    // or at once when the push is refused.
    auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        static_cast<GstMemoryFlags>(0), owned->data(), owned->size(), 0, owned->size(), owned,
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
    GST_BUFFER_PTS(buffer) = time_us * 1000;
    GST_BUFFER_DURATION(buffer) = duration_us * 1000;
    if (!push_bounded(audio_src, buffer, kMaxQueuedAudioBytes)) warn_throttled(refused, "recording pipeline refused audio");
    return time_us + duration_us;
}

namespace {

// The caller holds recording_mutex. With a first key frame at 5,000,000 us, a packet at 5,033,000
// us gets the time 33,000 us, written to the buffer as 33,000,000 ns.
void push_video_locked(Recording& r, bool key_frame, std::uint64_t timestamp_us, std::span<const std::uint8_t> bytes) {
    std::uint64_t time = 0;
    if (!r.first_key_us) {
        // Frames before the first key frame cannot be decoded without it, so they are dropped and
        // do not start the time line.
        if (!key_frame) return;
        r.first_key_us = timestamp_us;
    } else {
        // A timestamp before the first key frame is held at 0; the unsigned subtraction would
        // otherwise wrap to a huge time.
        time = timestamp_us >= *r.first_key_us ? timestamp_us - *r.first_key_us : 0;
    }
    if (time > kMaxTimelineUs) return;  // centuries ahead: a broken clock, not a frame to keep
    const std::uint64_t frame_us = frame_duration_us(r.format);
    // The bytes are copied because the span belongs to the caller while the buffer waits in the
    // queue.
    GstBuffer* buffer = bytes.empty() ? gst_buffer_new() : gst_buffer_new_memdup(bytes.data(), bytes.size());
    // Presentation and decoding time are the same, which fits only a stream whose frames arrive in
    // display order.
    GST_BUFFER_PTS(buffer) = time * 1000;
    GST_BUFFER_DTS(buffer) = time * 1000;
    GST_BUFFER_DURATION(buffer) = frame_us * 1000;
    // Marks a frame that depends on earlier ones, so the muxer does not list it as a point where
    // playback can start.
    if (!key_frame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (!push_bounded(r.video_src.get(), buffer, kMaxQueuedVideoBytes))
        warn_throttled(r.refused_frame.get(), "recording pipeline refused a frame");
    if (r.audio_src) {
        // Capped so that finish_stop can fill silence up to this point and still convert it to
        // nanoseconds.
        r.video_end_us = std::min(time + frame_us, kMaxTimelineUs);
        // Silence follows the video at a distance of kSilenceLagUs, which leaves room for real
        // sound that arrives late. It also keeps the sound track moving when the phone sends none,
        // as a muxer holds video back while another track lags.
        fill_silence(r, time > kSilenceLagUs ? time - kSilenceLagUs : 0);
    }
}

void push_audio_locked(Recording& r, std::uint64_t timestamp_us, std::span<const std::uint8_t> pcm) {
    // Before the first key frame there is no time line on which to place the sound.
    if (!r.audio_src || !r.first_key_us) return;
    if (timestamp_us < *r.first_key_us) return;
    const std::uint64_t time = timestamp_us - *r.first_key_us;
    if (time > kMaxTimelineUs) return;
    // Sound that lies further back than the tolerance is dropped, as that stretch of the track is
    // already written. The sum cannot overflow, since `time` was limited just above.
    if (time + kLateSoundToleranceUs < r.audio_next_us) return;
    fill_silence(r, time);
    // The larger of the two keeps buffers from overlapping: a packet slightly late, or silence
    // that ended a sample past `time`, makes the packet start where the track ends.
    r.audio_next_us = record_audio_packet(r.audio_src.get(), std::max(time, r.audio_next_us),
                                          std::vector<std::uint8_t>(pcm.begin(), pcm.end()), r.refused_audio.get());
}

}  // namespace

void record_video_packet(Recorder& recorder, bool key_frame, std::uint64_t timestamp_us,
                         std::span<const std::uint8_t> bytes) {
    // The finisher is added after push_to_recording has released recording_mutex, so the two
    // mutexes are not held together.
    if (auto finisher = push_to_recording(recorder.recording_mutex, recorder.recording,
                                          [&](Recording& r) { push_video_locked(r, key_frame, timestamp_us, bytes); }))
        recorder.add_finisher(std::move(*finisher));
}

void record_audio(Recorder& recorder, std::uint64_t timestamp_us, std::span<const std::uint8_t> pcm) {
    if (auto finisher = push_to_recording(recorder.recording_mutex, recorder.recording,
                                          [&](Recording& r) { push_audio_locked(r, timestamp_us, pcm); }))
        recorder.add_finisher(std::move(*finisher));
}

// The compared values are fixed in the pipeline's caps and orientation tag or in the stream
// itself, so a change ends the recording. A new frame rate alone does not; buffer durations then
// keep using the old one.
void check_stream_format(Recorder& recorder, const StreamFormat& format) {
    std::optional<Recording> taken;
    {
        std::lock_guard lock(recorder.recording_mutex);
        if (!recorder.recording) return;
        const StreamFormat& old = recorder.recording->format;
        if (old.codec == format.codec && old.width == format.width && old.height == format.height &&
            old.rotation == format.rotation && old.mirror == format.mirror)
            return;
        // Emptied under the lock, so packets that arrive from now on find no recording, while
        // filling silence and starting the finisher happen without the lock.
        taken = std::move(recorder.recording);
        recorder.recording.reset();
    }
    recorder.add_finisher(finish_stop(std::move(*taken), "the video format changed"));
}

// Without a recording this does nothing, so a second stop is harmless. It returns before the file
// is finished; the result comes through collect_finished_recordings.
void stop_recording(Recorder& recorder, std::optional<std::string> reason) {
    std::optional<Recording> taken;
    {
        std::lock_guard lock(recorder.recording_mutex);
        taken = std::move(recorder.recording);
        recorder.recording.reset();
    }
    if (!taken) return;
    recorder.add_finisher(finish_stop(std::move(*taken), std::move(reason)));
}

void Recorder::add_finisher(std::future<FinishedRecording> finisher) {
    std::lock_guard lock(finishers_mutex);
    finishers.push_back(std::move(finisher));
}

// Hands out copies, which stay valid after the recording ends. The time is when the pipeline was
// started, not when the first key frame came.
std::optional<std::pair<fs::path, std::chrono::steady_clock::time_point>> recording_status(Recorder& recorder) {
    std::lock_guard lock(recorder.recording_mutex);
    if (!recorder.recording) return std::nullopt;
    return std::make_pair(recorder.recording->path, recorder.recording->started);
}

std::vector<fs::path> collect_finished_recordings(Recorder& recorder) {
    std::vector<FinishedRecording> done;
    {
        std::lock_guard lock(recorder.finishers_mutex);
        auto& list = recorder.finishers;
        for (auto it = list.begin(); it != list.end();) {
            // A wait of zero only asks; a finisher still at work stays in the list for the next
            // call.
            if (it->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                ++it;
                continue;
            }
            try {
                done.push_back(it->get());
            } catch (...) {
                // A finisher that failed abnormally yields nothing.
            }
            // Erased even when get() threw, because a future can be read only once.
            it = list.erase(it);
        }
    }
    std::vector<fs::path> paths;
    std::optional<std::string> notice;
    for (auto& f : done) {
        if (f.saved) paths.push_back(*f.saved);
        // When several recordings finished, the last notice in list order wins.
        if (f.notice) notice = std::move(f.notice);
    }
    // An earlier notice that nobody has taken yet stays unless there is a new one.
    if (notice) {
        std::lock_guard lock(recorder.notice_mutex);
        recorder.notice = std::move(notice);
    }
    return paths;
}

// The deadline is shared by all finishers, not granted to each. finishers_mutex is held
// throughout, so add_finisher and collect_finished_recordings block meanwhile; the results stay in
// the list to be collected.
void wait_for_finishers(Recorder& recorder, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(recorder.finishers_mutex);
    for (auto& f : recorder.finishers)
        if (f.valid()) f.wait_until(deadline);
}

bool finishers_pending(Recorder& recorder) {
    std::lock_guard lock(recorder.finishers_mutex);
    return !recorder.finishers.empty();
}

// Meant for an empty slot: a recording already there would be replaced without getting a finisher.
void adopt_recording(Recorder& recorder, Recording recording) {
    std::lock_guard lock(recorder.recording_mutex);
    recorder.recording = std::move(recording);
}

ElementPtr recording_element(Recorder& recorder, const char* name) {
    std::lock_guard lock(recorder.recording_mutex);
    if (!recorder.recording || !recorder.recording->pipeline) return nullptr;
    // gst_bin_get_by_name returns a reference of its own, so the element outlives the lock and
    // even the recording. An unknown name gives null.
    return ElementPtr(gst_bin_get_by_name(GST_BIN(recorder.recording->pipeline.get()), name));
}

std::optional<std::string> take_recording_notice(Recorder& recorder) {
    std::lock_guard lock(recorder.notice_mutex);
    std::optional<std::string> out = std::move(recorder.notice);
    // Resets the slot so that each notice is handed out once.
    recorder.notice.reset();
    return out;
}

// Takes over the caller's reference to `element`, which may be null.
Error recording_not_a_pipeline_error(GstElement* element) {
    if (element) gst_object_unref(element);
    return Error::message("recording pipeline is not a pipeline");
}

void property_not_found_panic(const char* name, const char* type_name) {
    log()->critical("property '{}' of type '{}' not found", name, type_name);
    // Flushed explicitly, as abort runs no destructors that would write out buffered lines.
    log()->flush();
    std::abort();
}

// Anything but a string property is parsed from the text according to its own type. An unknown
// property or a value that does not parse ends the program.
void set_string_property(GstElement* element, const char* name, const std::string& text) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (!pspec) property_not_found_panic(name, G_OBJECT_TYPE_NAME(element));
    GValue value = G_VALUE_INIT;
    g_value_init(&value, pspec->value_type);
    if (pspec->value_type == G_TYPE_STRING) {
        // Taken as it is: no "NULL" or quote parsing of a file name.
        g_value_set_string(&value, text.c_str());
    } else if (!gst_value_deserialize_with_pspec(&value, text.c_str(), pspec)) {
        log()->critical("property '{}' of type '{}' cannot take the value '{}'", name, G_OBJECT_TYPE_NAME(element),
                        logging::escape_control(text));
        log()->flush();
        std::abort();
    }
    g_object_set_property(G_OBJECT(element), name, &value);
    g_value_unset(&value);
}

// The names src, asrc and file are looked up again by start_recording and must match there. A
// rotation of 450 becomes "rotate-90", and with mirroring "flip-rotate-90". A codec other than
// "hevc" is treated as H.264.
std::string recording_launch_description(const StreamFormat& format, CaptureFormat container,
                                         const std::optional<std::string>& aac_encoder) {
    const bool hevc = format.codec == "hevc";
    std::string orientation = std::string(format.mirror ? "flip-" : "") + "rotate-" + std::to_string(format.rotation % 360);
    // MP4 goes out in fragments of about a second, each complete on disk
    // once written (unbuffered), so a killed program still leaves a file
    // that plays all but its last second; MKV survives that as it is.
    std::string desc = std::string("appsrc name=src is-live=true format=time caps=") +
                       (hevc ? "video/x-h265" : "video/x-h264") + ",stream-format=byte-stream,alignment=au ! " +
                       (hevc ? "h265parse" : "h264parse") + " ! taginject tags=\"image-orientation=" + orientation +
                       "\" ! " + (container == CaptureFormat::Mkv ? "matroskamux" : "mp4mux") +
                       " name=mux" + (container == CaptureFormat::Mkv ? "" : " fragment-duration=1000") +
                       " ! filesink name=file buffer-mode=unbuffered";
    if (aac_encoder) {
        // The caps must agree with record_audio_packet, which counts two bytes per sample at
        // kSampleRate. The closing "mux." links this branch to the muxer named in the first one.
        desc += " appsrc name=asrc is-live=true format=time "
                "caps=audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! audioconvert ! " +
                *aac_encoder + " ! aacparse ! mux.";
    }
    return desc;
}

Status start_recording(const Settings& settings, const std::optional<LiveStream>& live, Recorder& recorder,
                       const std::function<void()>& ask_for_key_frame) {
    if (!live) return Error::message("no phone is connected");
    if (!live->stream_format) return Error::message("the video hasn't started yet");
    const StreamFormat format = *live->stream_format;
    const fs::path folder = recordings_dir(settings);
    const std::string extension = settings.capture_format == CaptureFormat::Mkv ? "mkv" : "mp4";

    {
        // Held until the slot is filled, so two starts at the same time cannot both find it empty.
        std::lock_guard lock(recorder.recording_mutex);
        if (recorder.recording) return Error::message("already recording");

        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Error::io(ec.value()).context("creating " + folder.string());
        // The name is reserved now; every failure below gives it back.
        GF_TRY(fs::path path, unique_capture_path(folder, extension));
        // Removes the reserved file on every early return. It is declared before the pipeline, so
        // on a failure the pipeline is destroyed first and the file afterwards.
        struct Reservation {
            fs::path path;
            bool keep = false;
            ~Reservation() {
                std::error_code ignored;
                if (!keep) fs::remove(path, ignored);
            }
        } reservation{path};

        std::optional<std::string> aac;
        if (live->phone_has_audio) {
            // Without an encoder the description has no asrc, audio_src stays null, and the sound
            // functions skip this recording.
            if (const char* name = first_aac_encoder()) aac = name;
            else log()->warn("no AAC encoder found (install gst-libav); recording without sound");
        }
        const std::string desc = recording_launch_description(format, settings.capture_format, aac);

        GError* err = nullptr;
        GstElement* parsed = gst_parse_launch(desc.c_str(), &err);
        // gst_parse_launch can return an element together with an error, so the error is checked
        // first and the element released.
        if (err) {
            std::string message = err->message ? err->message : "could not build the recording pipeline";
            g_error_free(err);
            if (parsed) gst_object_unref(parsed);
            return Error::message(message);
        }
        if (!parsed || !GST_IS_PIPELINE(parsed)) return recording_not_a_pipeline_error(parsed);
        ElementPtr pipeline(parsed);

        ElementPtr file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
        if (!file) return Error::message("recording pipeline has no file sink");
        // Set as a property and not written into the description, where spaces, quotes or "!" in a
        // path would be parsed as syntax.
        set_string_property(file.get(), "location", path.string());
        ElementPtr src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
        if (!src || !GST_IS_APP_SRC(src.get())) return Error::message("recording pipeline has no appsrc");
        ElementPtr asrc(gst_bin_get_by_name(GST_BIN(pipeline.get()), "asrc"));
        if (asrc && !GST_IS_APP_SRC(asrc.get())) asrc.reset();

        if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            // Some elements may already have started, and they have to be back in the null state
            // before the pipeline is released.
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
            return Error::message("starting the recording");
        }
        log()->info("recording to {}", path.string());

        Recording r;
        r.path = path;
        r.format = format;
        r.started = std::chrono::steady_clock::now();
        r.pipeline = std::move(pipeline);
        r.video_src = std::move(src);
        r.audio_src = std::move(asrc);
        recorder.recording = std::move(r);
        // Only now, with the recording in its slot, does the file belong to finish_recording.
        reservation.keep = true;
    }
    // Nothing is written before a key frame, so one is requested instead of waiting for the
    // stream's next. The callback runs after the lock is released, so it may use the recorder
    // itself.
    if (ask_for_key_frame) ask_for_key_frame();
    return {};
}

}  // namespace glimmerframe
