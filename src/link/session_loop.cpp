/*
 * Reads one frame at a time and hands its payload to the handler for its type, until a handler
 * returns an error or the read fails. Handlers run on the session's thread and put what the phone
 * tells into SessionShared, where other threads can read it. Video and sound go to the stream's
 * sink, which calls back through SessionLoop to ask for key frames, publish the format and count.
 * A payload is only borrowed from the current frame, so it is gone once the next one is read.
 */
#include "link/session_loop.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/logging.h"
#include "link/debug_texts.h"
#include "link/identity.h"
#include "link/paired_phones.h"
#include "link/session.h"
#include "link/tls.h"

namespace glimmerframe {

namespace {

std::shared_ptr<spdlog::logger> session_log() { return logging::get("glimmerframe_receiver::session"); }

// The phone's names and error texts pass through here, so that control characters in them don't
// reach the log or the terminal raw.
std::string esc(std::string_view text) { return logging::escape_control(text); }

}  // namespace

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

// The version is checked before anything else, so a phone with another protocol changes neither
// the paired list nor the status.
std::optional<Error> handle_hello(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto hello = parse_hello(payload);
    if (!hello.ok()) return std::move(hello).error();
    auto& link = *loop.shared.link;
    if (hello->protocol != kProtocolVersion) {
        // Telling the phone is a courtesy: whether or not the write succeeds, the session ends
        // with the version error, for instance v3 against our v2.
        auto json = error_msg_json(ErrorMsg{"version", "unsupported protocol version"});
        (void)write_frame(link, frame_type::kError, std::span<const uint8_t>(json));
        return Error::message(
            fmt::format("phone speaks protocol v{}, we speak v{}", hello->protocol, kProtocolVersion));
    }
    session_log()->info("connected to {} ({} {})", esc(hello->name), esc(hello->app), esc(hello->app_version));
    refresh_paired_phone(*loop.context.identity->paired_phones, link.fingerprint(), hello->name, hello->id);
    // Must come before the status update, which moves the greeting away. The callback therefore
    // runs while the status doesn't show this greeting yet.
    if (loop.context.on_hello) loop.context.on_hello(*hello);
    loop.shared.update_status([&](SessionStatus& status) { status.hello = std::move(*hello); });
    return std::nullopt;
}

std::optional<Error> handle_capabilities(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto caps = parse_capabilities(payload);
    if (!caps.ok()) return std::move(caps).error();
    auto logger = session_log();
    // Spares building the list when the level is off.
    if (logger->should_log(spdlog::level::info)) {
        std::string names;
        for (const auto& camera : caps->cameras) {
            if (!names.empty()) names += ", ";
            names += esc(camera.name);
        }
        logger->info("cameras: {}  (type `lens` to switch)", names);
    }
    // Capabilities may come more than once in a session; the flag keeps the request to one. It is
    // set only after the write succeeded.
    if (caps->audio && loop.context.ask_for_sound && !loop.audio_requested) {
        CameraRequest request;
        request.audio = true;
        Status sent = write_camera_request(*loop.shared.link, request);
        if (!sent.ok()) return std::move(sent).error();
        loop.audio_requested = true;
    }
    // Last, because it moves the capabilities that the lines above still read.
    loop.shared.update_status([&](SessionStatus& status) { status.capabilities = std::move(*caps); });
    return std::nullopt;
}

std::optional<Error> handle_state(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto state = parse_state(payload);
    if (!state.ok()) return std::move(state).error();
    // Heat is only reported: the session goes on, and the warning comes again with each such
    // state.
    if (state->thermal == "serious" || state->thermal == "critical")
        session_log()->warn("phone is {} hot; consider lowering resolution or fps", state->thermal);
    auto logger = session_log();
    if (logger->should_log(spdlog::level::debug)) logger->debug("state: {}", state_debug_text(*state));
    loop.shared.update_status([&](SessionStatus& status) { status.state = std::move(*state); });
    return std::nullopt;
}

// The stream's sink is wired by the caller; the loop only hands it the stream.
SessionLoop::SessionLoop(SessionShared& shared, const SessionContext& context, const StreamSinkFactory& media)
    : shared(shared), context(context) {
    // Done in the body, when the other members are set, since the factory gets this object and may
    // use it right away. The parameter hides the member, hence this->.
    if (media) this->media = media(*this);
}

SessionLoop::~SessionLoop() {
    // Closed while the whole object still stands, so the sink can still call back into the session
    // as it finishes.
    if (media) media->close();
}

// The frame's type says it all, so the payload is empty.
Status SessionLoop::request_key_frame() {
    return write_frame(*shared.link, frame_type::kKeyFrameRequest, std::span<const uint8_t>());
}

// The sink calls this, not handle_stream_format, so the status shows no format until the sink has
// reported one.
void SessionLoop::publish_format(const StreamFormat& format) {
    shared.update_status([&](SessionStatus& status) { status.stream_format = format; });
}

void SessionLoop::skipped_ahead() { shared.note_skip(std::chrono::steady_clock::now()); }

std::optional<Error> handle_stream_format(SessionLoop& loop, std::span<const uint8_t> payload) {
    // Parsed even without a sink, so a malformed format ends the session either way.
    auto format = parse_stream_format(payload);
    if (!format.ok()) return std::move(format).error();
    if (!loop.media) return std::nullopt;
    Status started = loop.media->open(*format);
    if (!started.ok()) return std::move(started).error();
    return std::nullopt;
}

std::optional<Error> handle_video_packet(SessionLoop& loop, std::span<const uint8_t> payload) {
    // Without a sink the video is dropped and the session goes on.
    if (!loop.media) return std::nullopt;
    Status handled = loop.media->push_video(payload);
    if (!handled.ok()) return std::move(handled).error();
    return std::nullopt;
}

// Sound path: the playable sound goes to the stream's sink.
std::optional<Error> handle_audio_format(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto format = parse_audio_format(payload);
    if (!format.ok()) return std::move(format).error();
    // An unplayable format is no error: it is stored like any other, and handle_audio_packet then
    // drops the sound on seeing it.
    if (!is_playable_audio(*format))
        session_log()->warn("phone sends audio as {}, which this version can't play", audio_format_debug_text(*format));
    loop.shared.update_status([&](SessionStatus& status) { status.audio_format = std::move(*format); });
    return std::nullopt;
}

void handle_audio_packet(SessionLoop& loop, std::span<const uint8_t> payload) {
    constexpr size_t kHeader = 8;  // 64-bit timestamp
    // The header is even, so an even total means whole 16-bit samples: 12 bytes carry two samples,
    // 11 are dropped. A bare 8-byte header passes with no samples.
    if (payload.size() < kHeader || payload.size() % 2 != 0) return;
    // Counts well-formed packets even when their sound is then not played.
    loop.shared.audio_packets += 1;
    const std::optional<AudioFormat> format = loop.shared.audio_format();
    if (!format || !is_playable_audio(*format)) return;
    uint64_t timestamp = 0;
    // The most significant byte comes first: six zero bytes, then 1 and 2, give 258.
    for (size_t i = 0; i < kHeader; ++i) timestamp = (timestamp << 8) | payload[i];
    const auto samples = payload.subspan(kHeader);
    if (loop.media) loop.media->push_sound(timestamp, samples);
}

std::optional<Error> handle_ping(SessionLoop& loop, std::span<const uint8_t> payload) {
    // The payload goes back untouched, so the phone can put whatever it needs into its ping.
    Status sent = write_frame(*loop.shared.link, frame_type::kPong, payload);
    if (!sent.ok()) return std::move(sent).error();
    return std::nullopt;
}

void handle_pong(SessionLoop& loop, std::span<const uint8_t> payload) {
    const std::optional<uint64_t> sent = parse_pong_time(as_text(payload));
    // A pong that can't be read leaves the last round-trip time standing.
    if (!sent) return;
    const uint64_t t = *sent;
    const uint64_t elapsed = loop.shared.micros_since_start();
    // The time comes back from the phone, so it may lie ahead of ours; that gives 0 instead of
    // wrapping round to a huge number. Sent at 2488000 and back at 2500000, it is 12000 µs, shown
    // as 12.0 ms.
    const uint64_t rtt_us = elapsed > t ? elapsed - t : 0;
    loop.shared.update_status([&](SessionStatus& status) { status.rtt_ms = static_cast<double>(rtt_us) / 1000.0; });
}

// Returns an Error, not an optional one: whatever the phone reports, even an unreadable report,
// ends the session.
Error handle_error_msg(SessionLoop& loop, std::span<const uint8_t> payload) {
    auto msg = parse_error_msg(payload);
    if (!msg.ok()) return std::move(msg).error();
    if (msg->code == "not_paired") {
        // The phone no longer knows this computer, so our entry for it goes too; otherwise the
        // next connect would take it for paired and skip the pairing.
        forget_phone(*loop.context.identity->paired_phones, loop.shared.link->fingerprint());
        return Error::not_paired();
    }
    return Error::message(fmt::format("phone error ({}): {}", esc(msg->code), esc(msg->message)));
}

Error session_loop(std::unique_ptr<FrameReader> reader, SessionShared& shared, const StreamSinkFactory& media,
                   const SessionContext& context) {
    // A local, so every return closes the sink before the caller tears down the link.
    SessionLoop loop{shared, context, media};
    for (;;) {
        auto frame = reader->read_frame();
        if (!frame.ok()) return read_failure(std::move(frame).error());
        std::span<const uint8_t> payload(frame->payload);
        // Stays empty when the session goes on. The sound and pong handlers return nothing, so
        // they can't end it.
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

}  // namespace glimmerframe
