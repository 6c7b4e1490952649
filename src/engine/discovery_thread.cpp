/*
 * Feeds the engine's phone list from the network. A step starts the browser if there is none, lets
 * it browse for one cycle and publishes the outcome: failed addresses are taken from the shared
 * state, the phones there are hidden, and the visible ones are stored back. The browser and the
 * map of unreachable phones belong to the loop, so they need no lock; the engine state and the
 * LinkSlot are locked one after the other.
 */
#include "engine/discovery_thread.h"

#include <thread>

#include "base/logging.h"
#include "engine/commands.h"
#include "engine/engine_state.h"
#include "link/session_status.h"

namespace glimmerframe {
namespace {

using Clock = std::chrono::steady_clock;

auto log() { return logging::get(kEngineLogTarget); }

}  // namespace

void hold_back_unreachable(PhoneBrowser& browser, UnreachablePhones& unreachable, Clock::time_point now) {
    for (auto it = unreachable.begin(); it != unreachable.end();) {
        UnreachablePhone& u = it->second;
        // The browser drops the hide when the phone is resolved again.
        if (!browser.hidden_until.contains(it->first)) u.answered = true;
        // With until at 10 s, a phone not yet resolved again stays hidden to 11 s, one that
        // answered to 10 s. The flag has to be remembered, because the insert below puts the hide
        // back and the next pass would find it there.
        const auto end = u.answered ? u.until : u.until + kVerifyGrace;
        const auto phone = browser.phones.find(it->first);
        // Removed (it did not answer), back at another address, or done.
        if (phone == browser.phones.end() || phone->second.address != u.address || now >= end) {
            it = unreachable.erase(it);
            continue;
        }
        browser.hidden_until.insert_or_assign(it->first, end);
        ++it;
    }
}

void publish_browse_cycle(const EngineHandle& handle, PhoneBrowser& browser, UnreachablePhones& unreachable) {
    // Taking the list and emptying it under one lock handles a failure once; an address added
    // later waits for the next cycle.
    auto failed = handle.state->with([](EngineState& s) { return std::exchange(s.failed_addresses, {}); });
    for (const auto& address : failed) {
        recheck_phones_at(browser, address);
        // Must follow the re-check: at() throws when a phone at this address has no hide time yet.
        for (const auto& [fullname, phone] : browser.phones)
            if (phone.address == address)
                unreachable.insert_or_assign(fullname, UnreachablePhone{address, browser.hidden_until.at(fullname)});
    }
    hold_back_unreachable(browser, unreachable, Clock::now());
    std::vector<FoundPhone> phones = visible_phones(browser, Clock::now());

    auto answering = handle.state->with([&](EngineState& s) -> std::optional<SocketAddress> {
        // Stored before the QR check, which therefore sees this cycle's phones.
        if (s.phones != phones) s.phones = std::move(phones);
        if (auto phone = phone_answering_qr(s)) return phone->address;
        return std::nullopt;
    });
    if (!answering) return;
    // The LinkSlot only after the state lock is released.
    bool elsewhere = false;
    if (auto session = handle.link->get()) elsewhere = session->address != *answering;
    if (elsewhere) end_current_session(*handle.link);
}

DiscoveryLoop::DiscoveryLoop(EngineHandle handle) : handle_(std::move(handle)) {}

void DiscoveryLoop::step() {
    if (!browser_) {
        auto started = start_mdns_daemon();
        if (!started.ok()) {
            log()->warn("phone discovery failed: {}", started.error().to_string());
            fail();
            return;
        }
        browser_.emplace(std::move(started).value());
    }
    Status cycle = browse_phones(*browser_, kBrowseCycle);
    if (!cycle.ok()) {
        log()->warn("{}; starting it again", cycle.error().to_string());
        browser_.reset();  // asks the daemon to shut down
        unreachable_.clear();
        fail();
        return;
    }
    publish_browse_cycle(handle_, *browser_, unreachable_);
}

void DiscoveryLoop::fail() {
    // Emptied before the wait, so no stale phone is listed during it; the sleep itself is outside
    // the lock.
    handle_.state->with([](EngineState& s) { s.phones.clear(); });
    std::this_thread::sleep_for(kBrowserRestart);
}

void discovery_thread(EngineHandle handle) {
    DiscoveryLoop loop(std::move(handle));
    for (;;) loop.step();
}

}  // namespace glimmerframe
