/*
 * Takes a socket address to a live link with a paired phone and runs it until it ends, on the
 * caller's thread plus one thread for pings. The steps run strictly in turn, and a failed one
 * returns its error. A ConnectAttempt, when given, is asked between steps whether another thread
 * has called the connect off; once the session is published in the LinkSlot, the slot is the way
 * to end it. The socket passes from FdGuard to the TLS link, and LiveTeardown undoes what going
 * live set up.
 */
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

#include "base/version.h"
#include "link/pairing.h"
#include "link/session_context.h"
#include "link/session_loop.h"
#include "link/session_status.h"
#include "link/socket_address.h"
#include "link/tls.h"

namespace glimmerframe {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor unless released.
struct FdGuard {
    // Negative means the guard holds nothing, so the destructor leaves it alone.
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

// The socket is non-blocking only while it connects, since a blocking connect() would wait as long
// as the system likes instead of the limit. The caller gets it back in blocking mode and owns it;
// on failure the guard closes it.
Result<int> connect_with_limit(const SocketAddress& address, std::chrono::milliseconds limit) {
    FdGuard sock{::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0) return Error::io(errno);
    const auto deadline = Clock::now() + limit;
    if (::connect(sock.fd, address.sockaddr_ptr(), address.sockaddr_len()) != 0) {
        // An interrupted connect() goes on in the background, so EINTR is waited out just like
        // EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return Error::io(errno);
        for (;;) {
            // Reckoned from the fixed deadline on each turn, so that polls cut short by signals
            // don't lengthen the wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Error::io(ETIMEDOUT, "connection timed out");
            pollfd p{sock.fd, POLLOUT, 0};
            // The cast drops the fraction, so one is added: with 2999.6 ms to go, left is 2999 and
            // poll() may wait 3000, just past the deadline. Without it the time-out could be told
            // a fraction early.
            int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return Error::io(errno);
            }
            if (r == 0) continue;  // the loop head tells a time-out
            int err = 0;
            socklen_t len = sizeof err;
            // A refused connect makes the socket writable too, so POLLOUT alone proves nothing.
            // SO_ERROR holds the outcome: 0 when connected, otherwise an errno such as
            // ECONNREFUSED.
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
    // Small frames such as pings then leave at once instead of being held back to be merged with
    // later data.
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
// run_session

void ping_loop(std::shared_ptr<SessionShared> shared, std::chrono::milliseconds interval) {
    // Pings first and waits afterwards, so the first round-trip time doesn't have to wait a whole
    // interval.
    while (shared->live) {
        // The doubled braces are fmt's escape for single ones: 1.5 s after the start this gives
        // {"t":1500000}. handle_pong subtracts that number from the time then.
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
        // In this order (the loop has closed its stream sink: the decoder,
        // then the recording).
        shared_->end();
        tls_shutdown(*shared_->link);
        slot_.set(nullptr);
        // end() has cleared live and woken the wait by now, so the join doesn't sit out the rest
        // of a ping interval.
        if (pinger_.joinable()) pinger_.join();
    }

private:
    std::shared_ptr<SessionShared> shared_;
    LinkSlot& slot_;
    std::thread pinger_;
};

Status run_session_steps(const SocketAddress& address, const StreamSinkFactory& media,
                         const SessionContext& context, LinkSlot& slot) {
    const auto& timeouts = context.timeouts;
    if (!context.identity) return Error::message("no pairing identity");
    const Identity& identity = *context.identity;
    ConnectAttempt* attempt = context.attempt.get();
    // Without an attempt the connect can't be called off, and each of these checks is skipped.
    if (attempt && attempt->overtaken()) return called_off();

    auto connected = connect_with_limit(address, timeouts.connect);
    if (!connected.ok()) return std::move(connected).error().context("connecting to " + address.to_string());
    FdGuard sock{*connected};
    // An overtake during the TCP connect finds no socket to shut down; watch_socket makes up for
    // it here, and the handshake then fails at once.
    if (attempt) attempt->watch_socket(sock.fd);

    GF_TRY_VOID(set_socket_options(sock.fd, timeouts.read));

    auto conn = tls_handshake(*identity.tls_config, sock.fd);
    if (!conn.ok()) return handshake_error(conn.error());
    auto phone = tls_peer_fingerprint(**conn);
    if (!phone) return Error::message("the phone sent no certificate");

    // The guard gives the descriptor up here, so it must not be closed through sock any more.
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
        // Only lent for the pairing: the same reader goes on to session_loop afterwards.
        request.reader = reader.get();
        request.phone = *phone;
        request.identity = context.identity;
        request.mode = &context.pairing;
        request.name = context.name;
        request.id = context.id;
        request.on_paired = context.on_paired;
        request.on_notice = context.on_notice;
        request.timeouts = PairingTimeouts{timeouts.pairing_code, timeouts.pairing_qr, timeouts.read};
        // Only the code mode asks the user a question, which an overtake has to answer for the
        // pairing to stop waiting.
        if (const auto* code = std::get_if<PairingMode::Code>(&context.pairing.value); code && attempt)
            attempt->watch_prompt(code->prompt);
        Status paired = pair_with_phone(request);
        if (!paired.ok()) {
            tls_shutdown(*link);
            return paired;
        }
    }

    // The pairing may have succeeded although the connect was overtaken meanwhile, so this is
    // asked again before the greeting goes out.
    if (attempt && attempt->overtaken()) {
        tls_shutdown(*link);
        return called_off();
    }
    // The session's clock starts here, so ping times leave out the connect, the handshake and the
    // pairing.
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
    // Filled only once the ping thread runs. Until then the catch block below has to undo the
    // publishing itself, with no thread to join.
    std::optional<LiveTeardown> teardown;
    try {
        // Runs on the session's thread before the first ping, so a slow callback holds up both the
        // pings and the reading.
        if (context.on_live) context.on_live();
        teardown.emplace(shared, slot, std::thread(ping_loop, shared, timeouts.ping_interval));
    } catch (...) {
        slot.set(nullptr);
        shared->end();
        tls_shutdown(*link);
        throw;
    }
    return session_loop(std::move(reader), *shared, media, context);
}

}  // namespace

Status run_session(const SocketAddress& address, const StreamSinkFactory& media, const SessionContext& context,
                   LinkSlot& slot) {
    // An exception (out of memory, a failing callback) ends this session
    // only; the caller goes on to its next one.
    try {
        Status result = run_session_steps(address, media, context, slot);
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

// All three must match exactly: stereo or 44100 Hz PCM is refused, not converted.
bool is_playable_audio(const AudioFormat& f) {
    return f.codec == "pcm_s16le" && f.sample_rate == 48000 && f.channels == 1;
}

Status write_camera_request(TlsLink& link, const CameraRequest& request) {
    return write_frame(link, frame_type::kCameraRequest, camera_request_json(request));
}

}  // namespace glimmerframe
