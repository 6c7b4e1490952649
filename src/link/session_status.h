// What a session shares while it runs: the phone's status and counters, the
// connect under way, and the program's one slot for the live session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "link/socket_address.h"
#include "records/wire.h"

namespace glimmerframe {

class PairingPrompt;
class TlsLink;

// What the phone has told during the session; fields are replaced whole.
struct SessionStatus {
    std::optional<Hello> hello;
    Capabilities capabilities;
    std::optional<State> state;
    std::optional<StreamFormat> stream_format;
    std::optional<AudioFormat> audio_format;
    std::optional<double> rtt_ms;
};

// The live session's record, shared with the ping thread, the LinkSlot and
// whoever takes the session out of it.
struct SessionShared {
    SessionShared(std::chrono::steady_clock::time_point start, std::shared_ptr<TlsLink> link,
                  SocketAddress address)
        : start(start), link(std::move(link)), address(address) {}

    const std::chrono::steady_clock::time_point start;
    const std::shared_ptr<TlsLink> link;

    const SocketAddress address;

    // Counters of the session thread, read by anyone.
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> video_bytes{0};
    std::atomic<uint64_t> audio_packets{0};

    // Cleared when the session ends; the ping thread stops on it.
    std::atomic<bool> live{true};

    // Whole microseconds since start (0 before it).
    uint64_t micros_since_start() const;

    // A copy of the status.
    SessionStatus status_copy() const;
    std::optional<StreamFormat> stream_format() const;
    std::optional<AudioFormat> audio_format() const;
    // Changes the status (the session thread replaces one field at a time).
    void update_status(const std::function<void(SessionStatus&)>& change);

    // When the video path last skipped ahead.
    void note_skip(std::chrono::steady_clock::time_point when);
    std::optional<std::chrono::steady_clock::time_point> last_skip() const;

    // Lets the ping thread notice the end at once instead of after its sleep.
    void end();
    template <typename Rep, typename Period>
    bool wait_for_end(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lock(end_mutex_);
        return end_cv_.wait_for(lock, d, [&] { return !live.load(); });
    }

private:
    mutable std::mutex status_mutex_;
    SessionStatus status_;  // guarded by status_mutex_

    mutable std::mutex last_skip_mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_skip_;  // guarded by last_skip_mutex_

    std::mutex end_mutex_;
    std::condition_variable end_cv_;
};

// A session on its way to going live: connecting, in the encrypted
// handshake or pairing. Overtaking it ends the wait it is in and keeps it
// from going live, so a command made meanwhile is not lost.
class ConnectAttempt {
public:
    ConnectAttempt() = default;
    ~ConnectAttempt();
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;

    // Shuts the socket down and answers the code question "no".
    void overtake();
    bool overtaken() const;

    // The session's side: the connected socket (shut down at once when
    // already overtaken) and the code question it asks.
    void watch_socket(int socket);
    void watch_prompt(std::shared_ptr<PairingPrompt> prompt);
    // Lets the socket go (the session went live or returned).
    void finish();

private:
    mutable std::mutex mutex_;
    bool overtaken_ = false;  // guarded by mutex_
    // A duplicate of the session's socket, so a shut-down never reaches a
    // number the session has closed and the system has given out again.
    int socket_ = -1;                       // guarded by mutex_
    std::shared_ptr<PairingPrompt> prompt_;  // guarded by mutex_
};

// The live session, if any; one slot for the whole run of the program. It
// also knows the connect under way, so that ending the current session
// reaches a session that is not live yet.
class LinkSlot {
public:
    std::shared_ptr<SessionShared> get() const {
        std::lock_guard lock(mutex_);
        return session_;
    }
    void set(std::shared_ptr<SessionShared> session) {
        std::lock_guard lock(mutex_);
        session_ = std::move(session);
    }

    // Publishes the session unless its connect was overtaken (false then).
    bool publish(std::shared_ptr<SessionShared> session, ConnectAttempt* attempt);

    // The connect under way, from before it dials until its session returns.
    void begin_connect(std::shared_ptr<ConnectAttempt> attempt);
    void end_connect(const std::shared_ptr<ConnectAttempt>& attempt);

    // Shuts the live session's link down, and overtakes the connect under
    // way. Lock order: this, then the attempt, then the TlsLink.
    void end_current();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SessionShared> session_;  // guarded by mutex_
    std::shared_ptr<ConnectAttempt> attempt_;  // guarded by mutex_
};

}  // namespace glimmerframe
