// Ending the program without losing a running recording: every way out
// (the window closed, the tray's Quit, SIGTERM, SIGINT, SIGHUP) stops it and waits
// for its file to be finished, for a bounded time.
#pragma once

#include <chrono>
#include <memory>

#include "media/recorder.h"

namespace glimmerframe {

inline constexpr std::chrono::seconds kRecordingFinishLimit{5};

// Stops the running recording, if any, and waits for every finisher until
// `limit` has passed.
void finish_recordings(Recorder& recorder, std::chrono::steady_clock::duration limit = kRecordingFinishLimit);

// Catches SIGTERM, SIGINT and SIGHUP: a watcher thread finishes the recordings of
// the recorder set below, then the process ends as the signal would have
// ended it. Called once, before other threads start.
void watch_quit_signals();
void set_quit_recorder(std::shared_ptr<Recorder> recorder);
std::shared_ptr<Recorder> quit_recorder();

}  // namespace glimmerframe
