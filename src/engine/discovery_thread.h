// The discovery thread: keeps the engine's list of phones on the network
// current, keeps phones the session manager could not reach out of it for a
// while, and hands a pending QR pairing to the phone that answers it.
#pragma once

#include <chrono>
#include <optional>

#include "engine/engine.h"

namespace glimmerframe {

// How long each browse cycle waits for the browser's events.
inline constexpr std::chrono::milliseconds kBrowseCycle{200};
// The wait before a failed browser is started again.
inline constexpr std::chrono::seconds kBrowserRestart{2};

// What follows each browse cycle: hides the phones at the addresses the
// session manager failed to reach, publishes the visible phones when they
// changed and, when a listed phone answers the pending QR pairing, ends a
// live session that runs to another address.
void publish_browse_cycle(const EngineHandle& handle, PhoneBrowser& browser);

// The thread's loop, one step at a time.
class DiscoveryLoop {
public:
    explicit DiscoveryLoop(EngineHandle handle);

    // Starts a browser when there is none, else runs one browse cycle. When
    // either fails, the phones are emptied and the step waits before the
    // next browser.
    void step();

    // The running browser, if any (tests stop its daemon).
    PhoneBrowser* browser() { return browser_ ? &*browser_ : nullptr; }

private:
    void fail();

    EngineHandle handle_;
    std::optional<PhoneBrowser> browser_;
};

// The thread body: steps for ever.
[[noreturn]] void discovery_thread(EngineHandle handle);

}  // namespace glimmerframe
