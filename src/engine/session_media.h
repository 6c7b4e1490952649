// The media a session carries, wired by the engine: the phone's video to the
// recorder, then the decoder; its sound to the microphone, then the
// recorder. Teardown runs in the reverse order, which stops a recording.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "link/stream_sink.h"
#include "records/settings.h"

namespace glimmerframe {

class LinkSlot;
class Recorder;
struct OutputPipeline;
struct PipeSource;

// What one session's stream goes to; any part may be absent.
struct SessionMediaParts {
    std::shared_ptr<OutputPipeline> output;  // none: the video is only counted and recorded
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<PipeSource> microphone;
    bool hw_decode = false;
};

// A session asks the phone for its sound when it is wanted and a microphone
// plays it.
inline bool asks_for_sound(bool wanted, const SessionMediaParts& media) { return wanted && media.microphone; }

// Builds each session's sink from the parts.
StreamSinkFactory session_media(SessionMediaParts parts);

// Starts a recording of the live session in the slot: its stream format and
// whether its last Capabilities offered sound.
Status start_recording(const Settings& settings, const LinkSlot& slot, Recorder& recorder,
                       const std::function<void()>& ask_for_key_frame);

}  // namespace glimmerframe
