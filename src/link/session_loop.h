// The message loop of a live session: reads the phone's frames and
// dispatches them, handing the stream to the sink its caller wired.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "link/session_context.h"
#include "link/session_status.h"
#include "link/stream_sink.h"

namespace glimmerframe {

class FrameReader;

// What one loop keeps while it runs. It is what the stream's sink talks to.
struct SessionLoop final : StreamSession {
    // Builds the session's stream sink (none without a factory: the stream
    // is then not carried). Releasing the loop closes it.
    SessionLoop(SessionShared& shared, const SessionContext& context, const StreamSinkFactory& media);
    ~SessionLoop() override;
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    SessionShared& shared;
    const SessionContext& context;

    bool audio_requested = false;  // the phone's sound was asked for

    std::unique_ptr<StreamSink> media;

    // StreamSession
    Status request_key_frame() override;
    void publish_format(const StreamFormat& format) override;
    void skipped_ahead() override;
    void count_video_bytes(uint64_t n) override { shared.video_bytes.fetch_add(n, std::memory_order_relaxed); }
    void count_frames(uint64_t n) override { shared.frames.fetch_add(n, std::memory_order_relaxed); }
    void count_dropped(uint64_t n) override { shared.dropped.fetch_add(n, std::memory_order_relaxed); }
};

// Reads and dispatches frames until the session ends; never returns success.
Error session_loop(std::unique_ptr<FrameReader> reader, SessionShared& shared, const StreamSinkFactory& media,
                   const SessionContext& context);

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

}  // namespace glimmerframe
