// One connection to one phone, from the TCP connect to the close: TLS,
// pairing when needed, the greeting, the ping thread and the message loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "media/recorder.h"
#include "link/pairing.h"
#include "records/settings.h"
#include "records/wire.h"
#include "link/socket_address.h"
#include "link/tls.h"
#include "media/video.h"

namespace glimmerframe {

struct OutputPipeline;
class Recorder;
struct PipeSource;

inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr const char* kReceiverAppName = "Glimmer Frame Receiver";
inline constexpr const char* kReceiverPlatform = "linux";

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
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<PipeSource> microphone;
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
    bool hw_decode = false;
    bool mic_wanted = false;
    SessionTimeouts timeouts;
};

// Runs one session on the caller's thread. Every return ends the session
// and says why: NotPaired and PairingFailed by kind, others by text.
Status run_session(const SocketAddress& address, std::shared_ptr<OutputPipeline> output,
                   const SessionContext& context, LinkSlot& slot);

// Sends a ping {"t": microseconds since start} every interval while the
// session is live; a failed write ends it silently.
void ping_loop(std::shared_ptr<SessionShared> shared, std::chrono::milliseconds interval);

// ---------------------------------------------------------------------------
// The message loop

// What one loop keeps while it runs. It is what the video path talks to.
struct SessionLoop final : VideoSession {
    // Wires the video path: the recorder (when the context has one), then
    // the decoder (when there is an output), as its packet sinks. Releasing
    // the loop closes them in the reverse order, which stops a recording.
    SessionLoop(SessionShared& shared, const SessionContext& context, std::shared_ptr<OutputPipeline> output);

    SessionShared& shared;
    const SessionContext& context;
    std::shared_ptr<OutputPipeline> output;

    bool audio_requested = false;  // the phone's sound was asked for

    std::unique_ptr<VideoPath> video;

    // VideoSession
    Status request_key_frame() override;
    void publish_format(const StreamFormat& format) override;
    void skipped_ahead() override;
    void count_video_bytes(uint64_t n) override { shared.video_bytes.fetch_add(n, std::memory_order_relaxed); }
    void count_frames(uint64_t n) override { shared.frames.fetch_add(n, std::memory_order_relaxed); }
    void count_dropped(uint64_t n) override { shared.dropped.fetch_add(n, std::memory_order_relaxed); }
};

// Reads and dispatches frames until the session ends; never returns success.
Error session_loop(std::unique_ptr<FrameReader> reader, SessionShared& shared,
                   std::shared_ptr<OutputPipeline> output, const SessionContext& context);

// Handlers of the loop; an error ends the session.
std::optional<Error> handle_hello(SessionLoop& loop, std::span<const uint8_t> payload);
std::optional<Error> handle_capabilities(SessionLoop& loop, std::span<const uint8_t> payload);
std::optional<Error> handle_state(SessionLoop& loop, std::span<const uint8_t> payload);
std::optional<Error> handle_stream_format(SessionLoop& loop, std::span<const uint8_t> payload);
std::optional<Error> handle_video_packet(SessionLoop& loop, std::span<const uint8_t> payload);
std::optional<Error> handle_audio_format(SessionLoop& loop, std::span<const uint8_t> payload);
void handle_audio_packet(SessionLoop& loop, std::span<const uint8_t> payload);
std::optional<Error> handle_ping(SessionLoop& loop, std::span<const uint8_t> payload);
void handle_pong(SessionLoop& loop, std::span<const uint8_t> payload);
Error handle_error_msg(SessionLoop& loop, std::span<const uint8_t> payload);

// What a failed read ends the session with: "phone disconnected" (the stream
// ended or was reset) or "phone stopped responding", both of kind LinkEnded,
// or the read error itself.
Error read_failure(Error read_error);

// Debug texts of records, as the logs show them.
std::string state_debug_text(const State& state);
std::string audio_format_debug_text(const AudioFormat& format);

// 16-bit mono PCM at 48 kHz, the only sound the microphone plays.
bool is_playable_audio(const AudioFormat& format);

// Sends the request as a frame of type 3; the link's error is returned as
// it came, and nothing is retried.
Status write_camera_request(TlsLink& link, const CameraRequest& request);

// Starts a recording of the live session in the slot: its stream format and
// whether its last Capabilities offered sound.
Status start_recording(const Settings& settings, const LinkSlot& slot, Recorder& recorder,
                       const std::function<void()>& ask_for_key_frame);

}  // namespace glimmerframe
