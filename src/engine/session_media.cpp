#include "engine/session_media.h"

#include "link/session_status.h"
#include "media/audio/pipe_source.h"
#include "media/recorder_pipeline.h"
#include "media/video.h"

namespace glimmerframe {

namespace {

// The media path of one session behind the link's StreamSink; the video
// path talks back to the session itself.
class SessionMedia final : public StreamSink {
public:
    SessionMedia(const SessionMediaParts& parts, StreamSession& session)
        : recorder_(parts.recorder),
          microphone_(parts.microphone),
          video_(decoder_factory(parts), recorder_ ? std::make_unique<RecorderSink>(recorder_) : nullptr, session) {}

    // StreamSink
    Status open(const StreamFormat& format) override { return video_.on_stream_format(format); }
    Status push_video(std::span<const uint8_t> payload) override { return video_.on_video_packet(payload); }
    void push_sound(uint64_t timestamp_us, std::span<const uint8_t> samples) override {
        if (microphone_) feed_microphone(*microphone_, samples);
        if (recorder_) record_audio(*recorder_, timestamp_us, samples);
    }
    // The decoder, then the recording.
    void close() override { video_.close(); }

private:
    static DecoderFactory decoder_factory(const SessionMediaParts& parts) {
        if (parts.output) return gst_decoder_factory(parts.output, parts.hw_decode);
        // Nothing to show the video on: it is only counted and recorded.
        return [](const StreamFormat&) -> Result<std::unique_ptr<DecoderHandle>> {
            return std::unique_ptr<DecoderHandle>();
        };
    }

    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<PipeSource> microphone_;
    VideoPath video_;  // last: built on the members above, closed first
};

}  // namespace

StreamSinkFactory session_media(SessionMediaParts parts) {
    return [parts = std::move(parts)](StreamSession& session) -> std::unique_ptr<StreamSink> {
        return std::make_unique<SessionMedia>(parts, session);
    };
}

Status start_recording(const Settings& settings, const LinkSlot& slot, Recorder& recorder,
                       const std::function<void()>& ask_for_key_frame) {
    std::optional<LiveStream> live;
    if (std::shared_ptr<SessionShared> session = slot.get()) {
        SessionStatus status = session->status_copy();
        live = LiveStream{std::move(status.stream_format), status.capabilities.audio.has_value()};
    }
    return start_recording(settings, live, recorder, ask_for_key_frame);
}

}  // namespace glimmerframe
