// Decoding the phone's H.264/H.265 access units into YUY2 frames of the
// output size, the per-frame work on the decoder's streaming thread, and the
// session's video path (key-frame wait, skip-ahead, resync).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/gst.h"
#include "media/output.h"
#include "records/records.h"

namespace glimmerframe {

// One decoding pipeline per stream format. Releasing it stops the pipeline
// (and lets go of the output pipeline its sink callback holds).
struct VideoDecoder {
    std::optional<uint64_t> first_ts;  // µs, of the first packet pushed
    ElementPtr pipeline;
    ElementPtr src;
    BusPtr bus;
    uint64_t queue_limit = 8;
    bool has_level = false;

    VideoDecoder() = default;
    VideoDecoder(VideoDecoder&&) = default;
    VideoDecoder& operator=(VideoDecoder&&) = default;
    ~VideoDecoder();
};

// "videoflip" method for a rotation (degrees, clockwise) and mirror flag.
const char* flip_method(uint32_t rotation, bool mirror);
// Back-pressure threshold in queued buffers: fps / 4 above 35 fps, else 8.
uint64_t decoder_queue_limit(uint32_t fps);
// Presentation time in ns of a packet relative to the first one (0 for an
// earlier one); saturates instead of wrapping.
uint64_t presentation_time_ns(uint64_t first_ts_us, uint64_t ts_us);
// Height of the 160-wide looks thumbnail of an output size.
uint32_t thumbnail_height(uint32_t width, uint32_t height);

// Errors: "unsupported codec: {}", the pipeline errors, "bad input caps",
// "decoder pipeline has no appsink", "pipeline has no bus", "starting decoder".
Result<VideoDecoder> build_decoder_pipeline(const StreamFormat& format,
                                            std::shared_ptr<OutputPipeline> output, bool hw_decode);

// Errors: "decoder rejected frame: {flow}" or the first error on the bus.
Status push_video_packet(VideoDecoder& decoder, std::span<const uint8_t> access_unit, uint64_t ts_us,
                         bool key_frame);

// Buffers waiting in the decoder's source (0 when it cannot tell).
uint64_t queued_buffers(const VideoDecoder& decoder);

// New-sample callback of the decoder's sink: thumbnail, background, colour
// tables, snapshot, arrival time, then out to the output pipeline.
GstFlowReturn process_frame(GstAppSink* sink, OutputPipeline& output);

// ---- The session's video path ---------------------------------------------

// What the video path needs of a decoder; the real one wraps VideoDecoder.
class DecoderHandle {
public:
    virtual ~DecoderHandle() = default;
    virtual Status push(std::span<const uint8_t> access_unit, uint64_t ts_us, bool key_frame) = 0;
    virtual uint64_t queued() const = 0;
    virtual uint64_t queue_limit() const = 0;
};

// A VideoDecoder behind DecoderHandle.
class GstDecoderHandle : public DecoderHandle {
public:
    explicit GstDecoderHandle(VideoDecoder decoder) : decoder_(std::move(decoder)) {}
    Status push(std::span<const uint8_t> access_unit, uint64_t ts_us, bool key_frame) override {
        return push_video_packet(decoder_, access_unit, ts_us, key_frame);
    }
    uint64_t queued() const override { return queued_buffers(decoder_); }
    uint64_t queue_limit() const override { return decoder_.queue_limit; }

private:
    VideoDecoder decoder_;
};

using DecoderFactory = std::function<Result<std::unique_ptr<DecoderHandle>>(const StreamFormat&)>;
// Builds real decoders that hand their frames to `output`.
DecoderFactory gst_decoder_factory(std::shared_ptr<OutputPipeline> output, bool hw_decode);

// How the video path reaches the rest of the session.
struct VideoPathHooks {
    // Builds a decoder for a format (build_decoder_pipeline with the output
    // pipeline and the hw_decode switch).
    DecoderFactory build_decoder;
    // Sends the empty key-frame request (frame type 18).
    std::function<Status()> request_key_frame;
    // The session status' stream format: replace it, or copy it.
    std::function<void(const StreamFormat&)> publish_format;
    std::function<std::optional<StreamFormat>()> current_format;
    // The recorder, when the session has one (may be empty).
    std::function<void(const StreamFormat&)> check_recording_format;
    std::function<void(bool key, uint64_t ts_us, std::span<const uint8_t> access_unit)> record_packet;
    // Notes the time of a skip-ahead (last_skip).
    std::function<void()> note_skip;
    // Session counters.
    std::atomic<uint64_t>* frames = nullptr;
    std::atomic<uint64_t>* dropped = nullptr;
    std::atomic<uint64_t>* video_bytes = nullptr;
    // Monotonic clock (tests set their own).
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// The decoder slot and the rules around it, on the session thread.
class VideoPath {
public:
    static constexpr size_t kMinPayload = 9;
    static constexpr std::chrono::milliseconds kPatience{750};

    explicit VideoPath(VideoPathHooks hooks) : hooks_(std::move(hooks)) {}

    // A new stream format (already read): recorder check, new decoder, wait
    // for a key frame. A failed build ends the session.
    Status on_stream_format(const StreamFormat& format);
    // One video packet payload (flags, timestamp, access unit).
    Status on_video_packet(std::span<const uint8_t> payload);
    // Ends the decoder (the session is over).
    void reset() { decoder_.reset(); }

    bool has_decoder() const { return decoder_ != nullptr; }
    bool awaiting_key_frame() const { return awaiting_key_frame_; }

private:
    Status skip_ahead(uint64_t level);
    Status resync(const Error& error);

    VideoPathHooks hooks_;
    std::unique_ptr<DecoderHandle> decoder_;
    bool awaiting_key_frame_ = true;
    std::optional<std::chrono::steady_clock::time_point> behind_since_;
};

}  // namespace glimmerframe
