/*
 * Turns the phone's running totals of frames and bytes into per-second rates by comparing them
 * with an earlier reading. The caller keeps both the samples and the baseline between calls.
 */
#include "app/health_history.h"

namespace glimmerframe {

void update_health_history(std::deque<HealthSample>& samples, std::optional<HealthBaseline>& baseline,
                           const std::optional<PhoneStatus>& phone, std::chrono::steady_clock::time_point now) {
    if (!phone) {
        samples.clear();
        baseline.reset();
        return;
    }
    const std::uint64_t frames = phone->frames_decoded;
    const std::uint64_t bytes = phone->video_bytes;
    if (!baseline) {
        baseline = HealthBaseline{now, frames, bytes};
    } else if (frames < baseline->frames || bytes < baseline->bytes) {
        // The counters are unsigned, so subtracting across a drop would wrap to a huge rate. The
        // next call takes a fresh baseline.
        baseline.reset();
    } else if (now - baseline->at >= std::chrono::seconds(1)) {
        // Divides by the real elapsed time: 90 frames and 1,500,000 bytes over 1.5 s give 60 fps
        // and 8 Mbit/s.
        const double s = std::chrono::duration<double>(now - baseline->at).count();
        samples.push_back(HealthSample{phone->round_trip_ms, now, static_cast<double>(frames - baseline->frames) / s,
                                       static_cast<double>(bytes - baseline->bytes) * 8.0 / s / 1'000'000.0});
        baseline = HealthBaseline{now, frames, bytes};
    }
    while (!samples.empty() && now - samples.front().at > kHealthHistoryLength) samples.pop_front();
}

}  // namespace glimmerframe
