/*
 * Keeps the state that the session's thread, the ping thread and callers elsewhere share, each
 * part under its own mutex. A connect is registered in the LinkSlot with begin_connect, swapped
 * for the live session by publish and dropped by end_connect. An end_current at any point between
 * reaches either the attempt or the session.
 */
#include "link/session_status.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/pairing.h"
#include "link/tls.h"

namespace glimmerframe {

using Clock = std::chrono::steady_clock;

uint64_t SessionShared::micros_since_start() const {
    auto d = Clock::now() - start;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

SessionStatus SessionShared::status_copy() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

std::optional<StreamFormat> SessionShared::stream_format() const {
    std::lock_guard lock(status_mutex_);
    return status_.stream_format;
}

std::optional<AudioFormat> SessionShared::audio_format() const {
    std::lock_guard lock(status_mutex_);
    return status_.audio_format;
}

// The change runs with the lock held and the mutex is not recursive, so it must not call
// status_copy() or the other status readers.
void SessionShared::update_status(const std::function<void(SessionStatus&)>& change) {
    std::lock_guard lock(status_mutex_);
    change(status_);
}

void SessionShared::note_skip(Clock::time_point when) {
    std::lock_guard lock(last_skip_mutex_);
    last_skip_ = when;
}

std::optional<Clock::time_point> SessionShared::last_skip() const {
    std::lock_guard lock(last_skip_mutex_);
    return last_skip_;
}

// Cleared under the lock that wait_for_end holds while it tests the flag; otherwise the notice
// could fall between its test and its sleep and be missed.
void SessionShared::end() {
    {
        std::lock_guard lock(end_mutex_);
        live = false;
    }
    end_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// ConnectAttempt and LinkSlot

ConnectAttempt::~ConnectAttempt() { finish(); }

void ConnectAttempt::overtake() {
    std::shared_ptr<PairingPrompt> prompt;
    {
        std::lock_guard lock(mutex_);
        overtaken_ = true;
        // A shutdown acts on the connection itself, so it wakes a read on the session's own
        // descriptor too; closing this duplicate would not.
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
        prompt = prompt_;
    }
    // The question waits on the user, not on the socket.
    if (prompt) answer_pairing(*prompt, false);
}

bool ConnectAttempt::overtaken() const {
    std::lock_guard lock(mutex_);
    return overtaken_;
}

void ConnectAttempt::watch_socket(int socket) {
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) ::close(socket_);
    // The duplicate gets a number of 3 or more, clear of the standard streams. If it fails,
    // socket_ is negative and only the overtaken flag is left to stop the connect.
    socket_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
    if (overtaken_ && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void ConnectAttempt::watch_prompt(std::shared_ptr<PairingPrompt> prompt) {
    bool overtaken = false;
    {
        std::lock_guard lock(mutex_);
        prompt_ = prompt;
        // Read under the same lock that stores the prompt: an overtake before this is answered
        // here, a later one finds the prompt and answers it itself.
        overtaken = overtaken_;
    }
    if (overtaken && prompt) answer_pairing(*prompt, false);
}

// Can be called repeatedly. overtaken_ is kept, because run_session still asks for it afterwards.
void ConnectAttempt::finish() {
    std::lock_guard lock(mutex_);
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    prompt_.reset();
}

bool LinkSlot::publish(std::shared_ptr<SessionShared> session, ConnectAttempt* attempt) {
    std::lock_guard lock(mutex_);
    if (attempt && attempt->overtaken()) return false;
    session_ = std::move(session);
    // Only this attempt is cleared; one registered since then stays.
    if (attempt && attempt_.get() == attempt) attempt_.reset();
    return true;
}

void LinkSlot::begin_connect(std::shared_ptr<ConnectAttempt> attempt) {
    std::lock_guard lock(mutex_);
    attempt_ = std::move(attempt);
}

void LinkSlot::end_connect(const std::shared_ptr<ConnectAttempt>& attempt) {
    std::lock_guard lock(mutex_);
    if (attempt_ == attempt) attempt_.reset();
}

void LinkSlot::end_current() {
    std::lock_guard lock(mutex_);
    // The slot's lock is held throughout, so publish can't slip a session in between the two
    // steps.
    if (session_ && session_->link) tls_shutdown(*session_->link);
    if (attempt_) attempt_->overtake();
}

}  // namespace glimmerframe
