// The strip's per-frame housekeeping on the window's thread: finished
// recordings and their notices, the pending snapshot, the captures listing
// (made on a worker, taken once it has landed), arrived thumbnails, message
// expiry and the applied scene's key. It never waits for another thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "app/strip/strip.h"
#include "engine/engine.h"

namespace glimmerframe {

inline constexpr std::size_t kListedCaptures = 6;
inline constexpr auto kRescanInterval = std::chrono::seconds(5);
inline constexpr auto kMessageLifetime = std::chrono::seconds(8);
inline constexpr auto kSnapshotWait = std::chrono::seconds(2);
inline constexpr auto kAppliedKeyDelay = std::chrono::milliseconds(1500);

// Time since `t`, or zero when `t` lies ahead.
StripClock::duration elapsed_since(StripClock::time_point t, StripClock::time_point now);

// The folders' capture files, newest first (equal times in listing order),
// at most six; the folders are listed once when they are the same.
std::vector<CaptureEntry> newest_captures(const std::filesystem::path& recordings,
                                          const std::filesystem::path& snapshots);

// One pump step at `now` (the per-frame call passes the monotonic clock).
void run_capture_pump(StripState& strip, const EngineHandle& engine, GuiContext& gui, const EngineStatus& status,
                      StripClock::time_point now);

}  // namespace glimmerframe
