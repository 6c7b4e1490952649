// The small interfaces the video data flows through: a packet source hands
// each packet to its packet sinks (the decoder, the recorder). Wiring
// happens in one place and teardown runs in the reverse order.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "records/effects.h"
#include "records/settings.h"
#include "records/wire.h"

namespace glimmerframe {

class PacketSink {
public:
    virtual ~PacketSink() = default;
    // A new stream format; the packets of the last one are over. An error
    // ends the session.
    virtual Status open(const StreamFormat& format) = 0;
    // One access unit, in arrival order. An error ends the session.
    virtual Status push(bool key_frame, uint64_t ts_us, std::span<const uint8_t> access_unit) = 0;
    // The session is over.
    virtual void close() = 0;
};

}  // namespace glimmerframe
