// The small interfaces the video data flows through: a packet source hands
// each packet to its packet sinks (the decoder, the recorder), and the
// decoder hands each decoded frame to its frame sinks (the looks thumbnail,
// the snapshot, the output). Wiring happens in one place and teardown runs
// in the reverse order.
#pragma once

#include <cstdint>
#include <span>

#include <gst/gst.h>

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

// Decoded YUY2 frames of the output size, in order, on the decoder's
// streaming thread. Every sink sees each frame twice: first its pixels while
// the decoder still holds them alone, then the finished frame.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // May read the pixels or change them in place. Frames of the wrong size
    // never get here.
    virtual void edit(std::span<uint8_t> yuy2) { (void)yuy2; }
    // The finished frame, shared by now: read it or keep a reference, never
    // write to it.
    virtual void take(GstBuffer* frame) { (void)frame; }
};

}  // namespace glimmerframe
