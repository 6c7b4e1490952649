// What a session carries: the phone's stream handed to a sink that its
// caller wires (the decoder, the recorder, the microphone), and what that
// sink may ask of the session in return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "records/wire.h"

namespace glimmerframe {

// The session as the stream's receiver sees it; on the session thread.
class StreamSession {
public:
    virtual ~StreamSession() = default;
    // Sends the empty key-frame request (frame type 18).
    virtual Status request_key_frame() = 0;
    // The stream format that every sink took (the session status' field).
    virtual void publish_format(const StreamFormat& format) = 0;
    // A skip-ahead happened (last_skip).
    virtual void skipped_ahead() = 0;
    // Session counters.
    virtual void count_video_bytes(uint64_t n) = 0;
    virtual void count_frames(uint64_t n) = 0;
    virtual void count_dropped(uint64_t n) = 0;
};

// The phone's stream, in arrival order on the session thread. An error ends
// the session.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // A new stream format (already read).
    virtual Status open(const StreamFormat& format) = 0;
    // One video packet payload as it came (flags, timestamp, access unit).
    virtual Status push_video(std::span<const uint8_t> payload) = 0;
    // One sound packet of the playable format: its timestamp and samples.
    virtual void push_sound(uint64_t timestamp_us, std::span<const uint8_t> samples) = 0;
    // The session is over.
    virtual void close() = 0;
};

// Builds the sink of one session, which it may talk back to.
using StreamSinkFactory = std::function<std::unique_ptr<StreamSink>(StreamSession&)>;

}  // namespace glimmerframe
