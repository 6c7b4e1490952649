// The window's connection-health history: one sample a second of the live
// session's latency, frame rate and bit rate, kept for 60 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "engine/status.h"

namespace glimmerframe {

struct HealthSample {
    std::optional<double> latency_ms;
    std::chrono::steady_clock::time_point at;
    double fps = 0;
    double mbps = 0;
};

// The reading the next sample's rates are computed from.
struct HealthBaseline {
    std::chrono::steady_clock::time_point at;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

inline constexpr std::chrono::seconds kHealthHistoryLength{60};

// One frame's step: no session empties the history; counters that went down
// (a new session) drop only the baseline; a sample once a whole second has
// passed since the baseline; samples older than 60 s go.
void update_health_history(std::deque<HealthSample>& samples, std::optional<HealthBaseline>& baseline,
                           const std::optional<PhoneStatus>& phone, std::chrono::steady_clock::time_point now);

}  // namespace glimmerframe
