// The engine's three threads as the tests run them: the same loops as the
// real thread bodies, but they stop when the test is done, so one test's
// engine never dials or browses during the next.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "engine/engine.h"
#include "engine/engine_state.h"

namespace glimmerframe::testing {

class StoppableEngineThreads {
public:
    explicit StoppableEngineThreads(
        std::chrono::steady_clock::duration watchdog_period = std::chrono::seconds(3));
    // Stops the loops (see stop()).
    ~StoppableEngineThreads();
    StoppableEngineThreads(const StoppableEngineThreads&) = delete;
    StoppableEngineThreads& operator=(const StoppableEngineThreads&) = delete;

    // Bodies for engine_start.
    EngineThreads threads();

    // Asks the loops to stop, ends the live session and waits until all
    // three have left.
    void stop();

private:
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<int> running{0};
        std::mutex mutex;
        std::shared_ptr<SharedEngineState> state;  // guarded by mutex
        std::shared_ptr<LinkSlot> link;            // guarded by mutex
    };
    std::shared_ptr<Shared> shared_;
    std::chrono::steady_clock::duration watchdog_period_;
};

}  // namespace glimmerframe::testing
