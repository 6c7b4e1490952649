// A sleep that a stop request ends early, for loops that run on a period
// and are owned by a std::jthread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace glimmerframe {

// Sleeps for `period` unless a stop is asked for first; true when it was.
template <typename Rep, typename Period>
bool sleep_unless_stopped(std::stop_token stop, std::chrono::duration<Rep, Period> period) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, period, [] { return false; });
    return stop.stop_requested();
}

}  // namespace glimmerframe
