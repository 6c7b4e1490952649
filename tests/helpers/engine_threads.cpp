/*
 * Supplies engine thread bodies that loop until a shared stop flag is set, and a stop() that waits
 * for them to leave. A running count tracks the bodies, and the session body publishes its state
 * and link so that stop() can interrupt it. Each set from threads() must really be started,
 * because the count drops only when a body ends.
 */
#include "helpers/engine_threads.h"

#include <thread>

#include "engine/commands.h"
#include "engine/discovery_thread.h"
#include "engine/engine_state.h"
#include "engine/session_manager.h"
#include "engine/virtual_camera.h"

namespace glimmerframe::testing {

using namespace std::chrono_literals;

StoppableEngineThreads::StoppableEngineThreads(std::chrono::steady_clock::duration watchdog_period)
    : shared_(std::make_shared<Shared>()), watchdog_period_(watchdog_period) {}

StoppableEngineThreads::~StoppableEngineThreads() { stop(); }

EngineThreads StoppableEngineThreads::threads() {
    // The bodies capture copies rather than this, so the shared data lives as long as any of them.
    auto shared = shared_;
    auto period = watchdog_period_;
    // Counted before the threads start, so stop() cannot miss one.
    shared->running += 3;
    EngineThreads t;
    t.discovery = [shared](EngineHandle h) {
        DiscoveryLoop loop(std::move(h));
        while (!shared->stop) loop.step();
        --shared->running;
    };
    t.session_manager = [shared](EngineHandle h) {
        {
            // Published before the handle is moved into the manager below.
            std::lock_guard lock(shared->mutex);
            shared->state = h.state;
            shared->link = h.link;
        }
        {
            SessionManager manager(std::move(h));
            while (!shared->stop) manager.pass();
        }
        --shared->running;
    };
    t.watchdog = [shared, period](EngineHandle h) {
        while (!shared->stop) {
            // The flag is seen only after the sleep, so stop() may wait a whole period.
            std::this_thread::sleep_for(period);
            camera_watchdog_check(*h.state, *h.output);
        }
        --shared->running;
    };
    return t;
}

void StoppableEngineThreads::stop() {
    shared_->stop = true;
    while (shared_->running > 0) {
        std::shared_ptr<SharedEngineState> state;
        std::shared_ptr<LinkSlot> link;
        {
            // Copies the pointers under the lock and releases it before calling into the engine.
            std::lock_guard lock(shared_->mutex);
            state = shared_->state;
            link = shared_->link;
        }
        // A session waiting for a code answer is not live yet: cancel it too.
        if (state) cancel_pairing(*state);
        // Repeated each round, since a session may begin after the previous attempt to end it.
        if (link) end_current_session(*link);
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace glimmerframe::testing
