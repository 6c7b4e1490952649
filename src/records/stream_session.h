// What the receiver of a phone's stream may ask of the session that carries
// it: the link implements it, the media's video path talks to it.
#pragma once

#include <cstdint>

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

}  // namespace glimmerframe
