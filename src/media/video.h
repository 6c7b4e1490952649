// Decoding the phone's H.264/H.265 access units into YUY2 frames of the
// output size, the per-frame work on the decoder's streaming thread, and the
// session's video path (key-frame wait, skip-ahead, resync).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/gst.h"
#include "media/frame_sinks.h"
#include "media/output_pipeline.h"
#include "media/sinks.h"
#include "records/effects.h"
#include "records/settings.h"
#include "records/stream_session.h"
#include "records/wire.h"

namespace glimmerframe {

// What a decoder was given and has not turned into pictures yet: frames in
// its source's queue and those it holds inside (a decoder keeps a frame it
// cannot decode until a later one comes out).
struct Undecoded {
    uint64_t frames = 0;
    uint64_t bytes = 0;
};

// The newest presentation time that came out of the decoder element; its
// streaming thread writes, the session thread reads.
struct DecodedUpTo {
    static constexpr uint64_t kNone = UINT64_MAX;
    std::atomic<uint64_t> pts_ns{kNone};
};

// One decoding pipeline per stream format. Releasing it stops the pipeline
// (and lets go of the frame sinks its sink holds).
struct VideoDecoder {
    struct Pushed {
        uint64_t pts_ns;
        uint64_t bytes;
    };

    std::optional<uint64_t> first_ts;  // µs, of the first packet pushed
    ElementPtr pipeline;
    ElementPtr src;
    BusPtr bus;
    uint64_t queue_limit = 8;
    bool has_level = false;
    // Packets pushed and not seen leaving the decoder element, oldest first
    // (session thread only), and their sum of bytes.
    std::deque<Pushed> pending;
    uint64_t pending_bytes = 0;
    std::shared_ptr<DecodedUpTo> decoded = std::make_shared<DecodedUpTo>();

    VideoDecoder() = default;
    VideoDecoder(VideoDecoder&&) = default;
    VideoDecoder& operator=(VideoDecoder&&) = default;
    ~VideoDecoder();
};

// "videoflip" method for a rotation (degrees, clockwise) and mirror flag.
const char* flip_method(uint32_t rotation, bool mirror);
// Launch description of the decoder pipeline; the flip is left out for
// "none", where it would only copy the frame.
std::string decoder_description(std::string_view parser, std::string_view decoder, std::string_view method);
// Back-pressure threshold in queued buffers: fps / 4 above 35 fps, else 8.
uint64_t decoder_queue_limit(uint32_t fps);
// Presentation time in ns of a packet relative to the first one (0 for an
// earlier one); saturates instead of wrapping.
uint64_t presentation_time_ns(uint64_t first_ts_us, uint64_t ts_us);

// Errors: "unsupported codec: {}", the pipeline errors, "bad input caps",
// "decoder pipeline has no appsink", "pipeline has no bus", "starting decoder".
// Frames come out at the sinks' size.
Result<VideoDecoder> build_decoder_pipeline(const StreamFormat& format, std::shared_ptr<FrameSinks> sinks,
                                            bool hw_decode);

// Errors: "decoder rejected frame: {flow}" or the first error on the bus.
Status push_video_packet(VideoDecoder& decoder, std::span<const uint8_t> access_unit, uint64_t ts_us,
                         bool key_frame);

// Buffers waiting in the decoder's source (0 when it cannot tell).
uint64_t queued_buffers(const VideoDecoder& decoder);

// Packets pushed whose presentation time has not come out of the decoder
// element yet (those at or before the newest one out are done or thrown
// away by it).
Undecoded undecoded(VideoDecoder& decoder);

// ---- The session's video path ---------------------------------------------

// What the video path needs of a decoder; the real one wraps VideoDecoder.
class DecoderHandle {
public:
    virtual ~DecoderHandle() = default;
    virtual Status push(std::span<const uint8_t> access_unit, uint64_t ts_us, bool key_frame) = 0;
    virtual uint64_t queued() const = 0;
    virtual uint64_t queue_limit() const = 0;
    virtual Undecoded undecoded() = 0;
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
    Undecoded undecoded() override { return glimmerframe::undecoded(decoder_); }

private:
    VideoDecoder decoder_;
};

using DecoderFactory = std::function<Result<std::unique_ptr<DecoderHandle>>(const StreamFormat&)>;
// Builds real decoders that hand their frames to the sinks of `output`.
DecoderFactory gst_decoder_factory(std::shared_ptr<OutputPipeline> output, bool hw_decode);

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The decoder as a packet sink, with the rules around it: the key-frame
// wait, the skip-ahead of a decoder that falls behind, and the resync after
// a decode error. On the session thread.
class DecoderSink final : public PacketSink {
public:
    static constexpr std::chrono::milliseconds kPatience{750};
    // Bytes pushed and not yet decoded that skip ahead at once: far above
    // any healthy stream's few frames in flight, and what bounds the memory
    // a phone sending undecodable frames can cost.
    static constexpr uint64_t kMaxUndecodedBytes = 32u << 20;
    // Frames likewise, for small ones: the source's own hard limit (8 times
    // its queue limit) plus what a decoder holds in flight.
    static uint64_t max_undecoded_frames(uint64_t queue_limit) { return 8 * queue_limit + 64; }

    DecoderSink(DecoderFactory build, StreamSession& session, SteadyClock now)
        : build_(std::move(build)), session_(session), now_(std::move(now)) {}

    // A new decoder for the format; a failed build ends the session.
    Status open(const StreamFormat& format) override;
    Status push(bool key_frame, uint64_t ts_us, std::span<const uint8_t> access_unit) override;
    // Ends the decoder.
    void close() override { decoder_.reset(); }

    bool has_decoder() const { return decoder_ != nullptr; }
    bool awaiting_key_frame() const { return awaiting_key_frame_; }

private:
    Status skip_ahead(uint64_t level, std::optional<Undecoded> stuck = std::nullopt);
    Status resync(const Error& error);

    DecoderFactory build_;
    StreamSession& session_;
    SteadyClock now_;
    std::optional<StreamFormat> format_;  // the one last opened
    std::unique_ptr<DecoderHandle> decoder_;
    bool awaiting_key_frame_ = true;
    std::optional<std::chrono::steady_clock::time_point> behind_since_;
};

// The session's video packets in: reads each payload and hands it to the
// packet sinks in their order (the recorder, then the decoder); closes them
// in the reverse order.
class VideoPath {
public:
    static constexpr size_t kMinPayload = 9;
    static constexpr std::chrono::milliseconds kPatience = DecoderSink::kPatience;

    // `recorder` may be null. Wired here: recorder first, decoder second.
    VideoPath(DecoderFactory build_decoder, std::unique_ptr<PacketSink> recorder, StreamSession& session,
              SteadyClock now = [] { return std::chrono::steady_clock::now(); });
    ~VideoPath() { close(); }

    // A new stream format (already read): every sink opens it, then the
    // session publishes it. An error ends the session.
    Status on_stream_format(const StreamFormat& format);
    // One video packet payload (flags, timestamp, access unit).
    Status on_video_packet(std::span<const uint8_t> payload);
    // The session is over: the sinks close, the decoder first.
    void close();

    bool has_decoder() const { return decoder_.has_decoder(); }
    bool awaiting_key_frame() const { return decoder_.awaiting_key_frame(); }

private:
    StreamSession& session_;
    std::unique_ptr<PacketSink> recorder_;
    DecoderSink decoder_;
    std::vector<PacketSink*> sinks_;  // in wiring order
    bool closed_ = false;
};

}  // namespace glimmerframe
