// What the caller passes for one session: whom it dials, how it pairs, the
// callbacks it hears from and how long it waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/pairing.h"
#include "records/wire.h"

namespace glimmerframe {

class ConnectAttempt;

// How long a session waits. Programs keep the defaults; tests shorten them.
struct SessionTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(3)};
    std::chrono::milliseconds read{std::chrono::seconds(10)};
    std::chrono::milliseconds ping_interval{std::chrono::seconds(2)};
    std::chrono::milliseconds pairing_code{std::chrono::seconds(90)};
    std::chrono::milliseconds pairing_qr{std::chrono::seconds(15)};
};

// What the caller passes for one session; the session only reads it.
struct SessionContext {
    std::string name;               // the phone's name as the caller knows it (may be empty)
    std::optional<std::string> id;  // the phone's identifier from discovery
    PairingMode pairing;
    std::shared_ptr<const Identity> identity;
    std::function<void(const Hello&)> on_hello;
    std::function<void(const Fingerprint&)> on_paired;
    // A message for the user that does not end the session (a pairing that
    // could not be saved).
    std::function<void(const std::string&)> on_notice;
    // Told once the link is published in the slot: from then on the end of
    // the link is a disconnect, not a phone that could not be reached.
    std::function<void()> on_live;
    // The caller's record of this connect, registered in the slot; ending
    // the current session before this one goes live overtakes it.
    std::shared_ptr<ConnectAttempt> attempt;
    // Asks the phone for its sound when its Capabilities offer it.
    bool ask_for_sound = false;
    SessionTimeouts timeouts;
};

}  // namespace glimmerframe
