#include "link/session.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "media/audio/pipe_source.h"
#include "media/recorder_pipeline.h"
#include "base/logging.h"
#include "base/version.h"

namespace glimmerframe {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> session_log() { return logging::get("glimmerframe_receiver::session"); }

std::string esc(std::string_view text) { return logging::escape_control(text); }

// Closes a descriptor unless released.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

Result<int> connect_with_limit(const SocketAddress& address, std::chrono::milliseconds limit) {
    FdGuard sock{::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0) return Error::io(errno);
    const auto deadline = Clock::now() + limit;
    if (::connect(sock.fd, address.sockaddr_ptr(), address.sockaddr_len()) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return Error::io(errno);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Error::io(ETIMEDOUT, "connection timed out");
            pollfd p{sock.fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return Error::io(errno);
            }
            if (r == 0) continue;  // the loop head tells a time-out
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Error::io(errno);
            if (err != 0) return Error::io(err);
            break;
        }
    }
    int flags = ::fcntl(sock.fd, F_GETFL);
    if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::io(errno);
    return sock.release();
}

Status set_socket_options(int fd, std::chrono::milliseconds read_timeout) {
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return Error::io(errno);
    return set_read_timeout(fd, read_timeout);
}

Error handshake_error(const Error& e) {
    if (is_unexpected_end(e) || (e.is(ErrorKind::Io) && e.errnum() == ECONNRESET))
        return Error::message(
            "the phone closed the connection during the encrypted handshake. Its Glimmer Frame app may be "
            "too old for this computer's: update both");
    return Error::message("encrypted handshake with the phone failed: " + e.to_string());
}

Error called_off() { return Error::message("connecting was called off before the session went live"); }

Status send_hello(TlsLink& link) {
    Hello hello;
    hello.protocol = kProtocolVersion;
    hello.name = host_name();
    hello.app = kReceiverAppName;
    hello.app_version = kVersion;
    hello.platform = kReceiverPlatform;
    auto json = hello_json(hello);
    return write_frame(link, frame_type::kHello, std::span<const uint8_t>(json));
}

}  // namespace

// ---------------------------------------------------------------------------
// SessionShared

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
    socket_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
    if (overtaken_ && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void ConnectAttempt::watch_prompt(std::shared_ptr<PairingPrompt> prompt) {
    bool overtaken = false;
    {
        std::lock_guard lock(mutex_);
        prompt_ = prompt;
        overtaken = overtaken_;
    }
    if (overtaken && prompt) answer_pairing(*prompt, false);
}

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
    if (session_ && session_->link) tls_shutdown(*session_->link);
    if (attempt_) attempt_->overtake();
}

// ---------------------------------------------------------------------------
// run_session

void ping_loop(std::shared_ptr<SessionShared> shared, std::chrono::milliseconds interval) {
    while (shared->live) {
        std::string ping = fmt::format("{{\"t\":{}}}", shared->micros_since_start());
        if (!write_frame(*shared->link, frame_type::kPing, ping).ok()) return;
        if (shared->wait_for_end(interval)) return;
    }
}

namespace {

// Ends a live session on every way out of it, an exception included: the
// ping thread must be joined before its std::thread goes.
class LiveTeardown {
public:
    LiveTeardown(std::shared_ptr<SessionShared> shared, LinkSlot& slot, std::thread pinger)
        : shared_(std::move(shared)), slot_(slot), pinger_(std::move(pinger)) {}
    LiveTeardown(const LiveTeardown&) = delete;
    LiveTeardown& operator=(const LiveTeardown&) = delete;
    ~LiveTeardown() {
        // In this order (the loop has closed its video path: the decoder,
        // then the recording).
        shared_->end();
        tls_shutdown(*shared_->link);
        slot_.set(nullptr);
        if (pinger_.joinable()) pinger_.join();
    }

private:
    std::shared_ptr<SessionShared> shared_;
    LinkSlot& slot_;
    std::thread pinger_;
};

Status run_session_steps(const SocketAddress& address, std::shared_ptr<OutputPipeline> output,
                         const SessionContext& context, LinkSlot& slot) {
    const auto& timeouts = context.timeouts;
    if (!context.identity) return Error::message("no pairing identity");
    const Identity& identity = *context.identity;
    ConnectAttempt* attempt = context.attempt.get();
    if (attempt && attempt->overtaken()) return called_off();

    auto connected = connect_with_limit(address, timeouts.connect);
    if (!connected.ok()) return std::move(connected).error().context("connecting to " + address.to_string());
    FdGuard sock{*connected};
    if (attempt) attempt->watch_socket(sock.fd);

    GF_TRY_VOID(set_socket_options(sock.fd, timeouts.read));

    auto conn = tls_handshake(*identity.tls_config, sock.fd);
    if (!conn.ok()) return handshake_error(conn.error());
    auto phone = tls_peer_fingerprint(**conn);
    if (!phone) return Error::message("the phone sent no certificate");

    GF_TRY(LinkEnds ends, open_tls_link(std::move(*conn), *phone, sock.release()));
    std::shared_ptr<TlsLink> link = ends.link;
    std::unique_ptr<FrameReader> reader = std::move(ends.reader);

    if (!is_paired(*identity.paired_phones, *phone)) {
        if (std::holds_alternative<PairingMode::NotAsked>(context.pairing.value)) {
            tls_shutdown(*link);
            return Error::not_paired();
        }
        PairingRequest request;
        request.link = link;
        request.reader = reader.get();
        request.phone = *phone;
        request.identity = context.identity;
        request.mode = &context.pairing;
        request.name = context.name;
        request.id = context.id;
        request.on_paired = context.on_paired;
        request.on_notice = context.on_notice;
        request.timeouts = PairingTimeouts{timeouts.pairing_code, timeouts.pairing_qr, timeouts.read};
        if (const auto* code = std::get_if<PairingMode::Code>(&context.pairing.value); code && attempt)
            attempt->watch_prompt(code->prompt);
        Status paired = pair_with_phone(request);
        if (!paired.ok()) {
            tls_shutdown(*link);
            return paired;
        }
    }

    if (attempt && attempt->overtaken()) {
        tls_shutdown(*link);
        return called_off();
    }
    auto shared = std::make_shared<SessionShared>(Clock::now(), link, address);
    // A failed greeting leaves the slot alone; the connection closes as the
    // reader and the link go.
    GF_TRY_VOID(send_hello(*link));

    // Checked under the slot's lock: a command either overtakes the connect
    // or finds the session live and ends it.
    if (!slot.publish(shared, attempt)) {
        tls_shutdown(*link);
        return called_off();
    }
    if (attempt) attempt->finish();
    std::optional<LiveTeardown> teardown;
    try {
        if (context.on_live) context.on_live();
        teardown.emplace(shared, slot, std::thread(ping_loop, shared, timeouts.ping_interval));
    } catch (...) {
        slot.set(nullptr);
        shared->end();
        tls_shutdown(*link);
        throw;
    }
    return session_loop(std::move(reader), *shared, std::move(output), context);
}

}  // namespace

Status run_session(const SocketAddress& address, std::shared_ptr<OutputPipeline> output,
                   const SessionContext& context, LinkSlot& slot) {
    // An exception (out of memory, a failing callback) ends this session
    // only; the caller goes on to its next one.
    try {
        Status result = run_session_steps(address, std::move(output), context, slot);
        if (!context.attempt) return result;
        // Its copy of the socket must not keep the connection open.
        context.attempt->finish();
        // Whatever the shut-down socket or the "no" made of it.
        if (!result.ok() && context.attempt->overtaken()) return called_off();
        return result;
    } catch (const std::exception& e) {
        return Error::message(std::string("the session failed: ") + e.what());
    } catch (...) {
        return Error::message("the session failed");
    }
}

// ---------------------------------------------------------------------------
// The message loop

Error read_failure(Error read_error) {
    // A reset or a broken pipe is a dropped connection too: a phone that
    // vanished with data in flight, or a reader that met the failure of a
    // ping written after the phone had gone.
    const bool dropped = read_error.is(ErrorKind::Io) &&
                         (read_error.errnum() == ECONNRESET || read_error.errnum() == EPIPE);
    if (is_unexpected_end(read_error) || dropped) return Error::message("phone disconnected", ErrorKind::LinkEnded);
    if (is_read_timeout(read_error)) return Error::message("phone stopped responding", ErrorKind::LinkEnded);
    return read_error;
}

std::optional<Error> handle_hello(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto hello = parse_hello(payload);
    if (!hello.ok()) return std::move(hello).error();
    auto& link = *loop.shared.link;
    if (hello->protocol != kProtocolVersion) {
        auto json = error_msg_json(ErrorMsg{"version", "unsupported protocol version"});
        (void)write_frame(link, frame_type::kError, std::span<const uint8_t>(json));
        return Error::message(
            fmt::format("phone speaks protocol v{}, we speak v{}", hello->protocol, kProtocolVersion));
    }
    session_log()->info("connected to {} ({} {})", esc(hello->name), esc(hello->app), esc(hello->app_version));
    refresh_paired_phone(*loop.context.identity->paired_phones, link.fingerprint(), hello->name, hello->id);
    if (loop.context.on_hello) loop.context.on_hello(*hello);
    loop.shared.update_status([&](SessionStatus& status) { status.hello = std::move(*hello); });
    return std::nullopt;
}

std::optional<Error> handle_capabilities(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto caps = parse_capabilities(payload);
    if (!caps.ok()) return std::move(caps).error();
    auto logger = session_log();
    if (logger->should_log(spdlog::level::info)) {
        std::string names;
        for (const auto& camera : caps->cameras) {
            if (!names.empty()) names += ", ";
            names += esc(camera.name);
        }
        logger->info("cameras: {}  (type `lens` to switch)", names);
    }
    if (caps->audio && loop.context.mic_wanted && loop.context.microphone && !loop.audio_requested) {
        CameraRequest request;
        request.audio = true;
        Status sent = write_camera_request(*loop.shared.link, request);
        if (!sent.ok()) return std::move(sent).error();
        loop.audio_requested = true;
    }
    loop.shared.update_status([&](SessionStatus& status) { status.capabilities = std::move(*caps); });
    return std::nullopt;
}

std::optional<Error> handle_state(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto state = parse_state(payload);
    if (!state.ok()) return std::move(state).error();
    if (state->thermal == "serious" || state->thermal == "critical")
        session_log()->warn("phone is {} hot; consider lowering resolution or fps", state->thermal);
    auto logger = session_log();
    if (logger->should_log(spdlog::level::debug)) logger->debug("state: {}", state_debug_text(*state));
    loop.shared.update_status([&](SessionStatus& status) { status.state = std::move(*state); });
    return std::nullopt;
}

// Video path: the decoder and the recorder are handed the stream here.
SessionLoop::SessionLoop(SessionShared& shared, const SessionContext& context, std::shared_ptr<OutputPipeline> output)
    : shared(shared), context(context), output(std::move(output)) {
    DecoderFactory build_decoder;
    if (this->output) {
        build_decoder = gst_decoder_factory(this->output, context.hw_decode);
    } else {
        // Nothing to show the video on: it is only counted and recorded.
        build_decoder = [](const StreamFormat&) -> Result<std::unique_ptr<DecoderHandle>> {
            return std::unique_ptr<DecoderHandle>();
        };
    }
    std::unique_ptr<PacketSink> recorder;
    if (context.recorder) recorder = std::make_unique<RecorderSink>(context.recorder);
    video = std::make_unique<VideoPath>(std::move(build_decoder), std::move(recorder), *this);
}

Status SessionLoop::request_key_frame() {
    return write_frame(*shared.link, frame_type::kKeyFrameRequest, std::span<const uint8_t>());
}

void SessionLoop::publish_format(const StreamFormat& format) {
    shared.update_status([&](SessionStatus& status) { status.stream_format = format; });
}

void SessionLoop::skipped_ahead() { shared.note_skip(Clock::now()); }

std::optional<Error> handle_stream_format(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto format = parse_stream_format(payload);
    if (!format.ok()) return std::move(format).error();
    Status started = loop.video->on_stream_format(*format);
    if (!started.ok()) return std::move(started).error();
    return std::nullopt;
}

std::optional<Error> handle_video_packet(SessionLoop& loop, std::span<const uint8_t> payload) {
    Status handled = loop.video->on_video_packet(payload);
    if (!handled.ok()) return std::move(handled).error();
    return std::nullopt;
}

// Sound path: the microphone and the recorder are fed here.
std::optional<Error> handle_audio_format(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto format = parse_audio_format(payload);
    if (!format.ok()) return std::move(format).error();
    if (!is_playable_audio(*format))
        session_log()->warn("phone sends audio as {}, which this version can't play", audio_format_debug_text(*format));
    loop.shared.update_status([&](SessionStatus& status) { status.audio_format = std::move(*format); });
    return std::nullopt;
}

void handle_audio_packet(SessionLoop& loop, std::span<const uint8_t> payload) {
    constexpr size_t kHeader = 8;  // 64-bit timestamp
    if (payload.size() < kHeader || payload.size() % 2 != 0) return;
    loop.shared.audio_packets += 1;
    const std::optional<AudioFormat> format = loop.shared.audio_format();
    if (!format || !is_playable_audio(*format)) return;
    uint64_t timestamp = 0;
    for (size_t i = 0; i < kHeader; ++i) timestamp = (timestamp << 8) | payload[i];
    const auto samples = payload.subspan(kHeader);
    if (loop.context.microphone) feed_microphone(*loop.context.microphone, samples);
    if (loop.context.recorder) record_audio(*loop.context.recorder, timestamp, samples);
}

std::optional<Error> handle_ping(SessionLoop& loop, std::span<const uint8_t> payload) {
    Status sent = write_frame(*loop.shared.link, frame_type::kPong, payload);
    if (!sent.ok()) return std::move(sent).error();
    return std::nullopt;
}

void handle_pong(SessionLoop& loop, std::span<const uint8_t> payload) {
    const std::optional<uint64_t> sent = parse_pong_time(as_text(payload));
    if (!sent) return;
    const uint64_t t = *sent;
    const uint64_t elapsed = loop.shared.micros_since_start();
    const uint64_t rtt_us = elapsed > t ? elapsed - t : 0;
    loop.shared.update_status([&](SessionStatus& status) { status.rtt_ms = static_cast<double>(rtt_us) / 1000.0; });
}

Error handle_error_msg(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto msg = parse_error_msg(payload);
    if (!msg.ok()) return std::move(msg).error();
    if (msg->code == "not_paired") {
        forget_phone(*loop.context.identity->paired_phones, loop.shared.link->fingerprint());
        return Error::not_paired();
    }
    return Error::message(fmt::format("phone error ({}): {}", esc(msg->code), esc(msg->message)));
}

Error session_loop(std::unique_ptr<FrameReader> reader, SessionShared& shared,
                   std::shared_ptr<OutputPipeline> output, const SessionContext& context) {
    SessionLoop loop{shared, context, std::move(output)};
    for (;;) {
        auto frame = reader->read_frame();
        if (!frame.ok()) return read_failure(std::move(frame).error());
        std::span<const uint8_t> payload(frame->payload);
        std::optional<Error> end;
        switch (frame->type) {
            case frame_type::kHello: end = handle_hello(loop, payload); break;
            case frame_type::kCapabilities: end = handle_capabilities(loop, payload); break;
            case frame_type::kState: end = handle_state(loop, payload); break;
            case frame_type::kStreamFormat: end = handle_stream_format(loop, payload); break;
            case frame_type::kVideo: end = handle_video_packet(loop, payload); break;
            case frame_type::kAudioFormat: end = handle_audio_format(loop, payload); break;
            case frame_type::kAudio: handle_audio_packet(loop, payload); break;
            case frame_type::kPing: end = handle_ping(loop, payload); break;
            case frame_type::kPong: handle_pong(loop, payload); break;
            case frame_type::kError: end = handle_error_msg(loop, payload); break;
            default: break;  // not ours to handle: dropped without a word
        }
        if (end) return std::move(*end);
    }
}

// ---------------------------------------------------------------------------
// Debug texts

namespace {

// Control characters (and the backslash) as escapes, so a phone cannot
// forge log lines.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (char c : logging::escape_control(s)) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string debug_f64(double v) { return json_f64_text(v); }

}  // namespace

std::string state_debug_text(const State& s) {
    return fmt::format(
        "State {{ camera: {}, width: {}, height: {}, fps: {}, codec: {}, bitrate: {}, zoom: {}, torch: {}, "
        "stabilization: {}, mirror: {}, thermal: {}, battery: {}, charging: {}, audio: {}, mic_permission: {}, "
        "camera_paused: {} }}",
        debug_string(s.camera), s.width, s.height, s.fps, debug_string(s.codec), s.bitrate, debug_f64(s.zoom),
        s.torch, s.stabilization, s.mirror, debug_string(s.thermal),
        s.battery ? "Some(" + debug_f64(*s.battery) + ")" : std::string("None"), s.charging, s.audio,
        debug_string(s.mic_permission), debug_string(s.camera_paused));
}

std::string audio_format_debug_text(const AudioFormat& f) {
    return fmt::format("AudioFormat {{ codec: {}, sample_rate: {}, channels: {} }}", debug_string(f.codec),
                       f.sample_rate, f.channels);
}

bool is_playable_audio(const AudioFormat& f) {
    return f.codec == "pcm_s16le" && f.sample_rate == 48000 && f.channels == 1;
}

Status write_camera_request(TlsLink& link, const CameraRequest& request) {
    return write_frame(link, frame_type::kCameraRequest, camera_request_json(request));
}

Status start_recording(const Settings& settings, const LinkSlot& slot, Recorder& recorder,
                       const std::function<void()>& ask_for_key_frame) {
    std::optional<LiveStream> live;
    if (std::shared_ptr<SessionShared> session = slot.get()) {
        SessionStatus status = session->status_copy();
        live = LiveStream{std::move(status.stream_format), status.capabilities.audio.has_value()};
    }
    return start_recording(settings, live, recorder, ask_for_key_frame);
}

}  // namespace glimmerframe
