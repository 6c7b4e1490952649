// What a session carries: the phone's stream handed to a sink that its
// caller wires (the decoder, the recorder, the microphone). What that sink
// may ask of the session in return (StreamSession) sits in records, where
// the media can reach it too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "records/stream_session.h"
#include "records/wire.h"

namespace glimmerframe {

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
