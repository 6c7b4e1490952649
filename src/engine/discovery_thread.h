// The discovery thread: keeps the engine's list of phones on the network
// current, keeps phones the session manager could not reach out of it for a
// while, and hands a pending QR pairing to the phone that answers it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "link/discovery.h"

namespace glimmerframe {

// How long each browse cycle waits for the browser's events.
inline constexpr std::chrono::milliseconds kBrowseCycle{200};
// The wait before a failed browser is started again.
inline constexpr std::chrono::seconds kBrowserRestart{2};

// How much longer than the re-check a phone stays hidden while the mDNS
// daemon has not yet said whether it still answers.
inline constexpr std::chrono::seconds kVerifyGrace{1};

// A phone the session manager could not reach, by full instance name. It
// stays hidden until its re-check ends, also when it answers the daemon's
// verify at once (so a phone that refuses connections is not dialled again
// at every pass), and longer while the verify's outcome is not known (so a
// phone that is gone never shows between the hide's end and its removal).
struct UnreachablePhone {
    SocketAddress address;  // where it could not be reached
    std::chrono::steady_clock::time_point until;
    bool answered = false;  // resolved again since the re-check
};
using UnreachablePhones = std::map<std::string, UnreachablePhone>;

// Keeps the unreachable phones hidden as above and forgets those that left,
// came back at another address or are done. A verify's answer makes the
// browser show a phone again at once, which would have it dialled again.
void hold_back_unreachable(PhoneBrowser& browser, UnreachablePhones& unreachable,
                           std::chrono::steady_clock::time_point now);

// What follows each browse cycle: re-checks the phones at the addresses the
// session manager failed to reach (hidden, and verified by the daemon),
// publishes the visible phones when they changed and, when a listed phone
// answers the pending QR pairing, ends a live session that runs to another
// address.
void publish_browse_cycle(const EngineHandle& handle, PhoneBrowser& browser, UnreachablePhones& unreachable);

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
    UnreachablePhones unreachable_;  // goes with the browser
};

// The thread body: steps for ever.
[[noreturn]] void discovery_thread(EngineHandle handle);

}  // namespace glimmerframe
