/*
 * Gathers one snapshot of the engine for display. The engine state is copied under its lock; the
 * live session, the pairing prompt and the paired phones are read after that lock is released, so
 * the parts may be from slightly different moments. Taking the time as a parameter lets the skip
 * check and the QR countdown use the same instant.
 */
#include "engine/status.h"

#include "engine/engine_state.h"
#include "link/identity.h"
#include "link/session_status.h"

namespace glimmerframe {
namespace {

PhoneStatus phone_status(const SessionShared& session, std::chrono::steady_clock::time_point now) {
    PhoneStatus p;
    p.started = session.start;
    SessionStatus s = session.status_copy();
    // The moves empty only the local copy; the session keeps its own values.
    p.hello = std::move(s.hello);
    p.capabilities = std::move(s.capabilities);
    p.state = std::move(s.state);
    p.stream_format = std::move(s.stream_format);
    p.audio_format = std::move(s.audio_format);
    p.round_trip_ms = s.rtt_ms;
    p.address = session.address;
    // Relaxed loads are enough for display: each counter is read whole, but together they need not
    // match one exact moment.
    p.frames_decoded = session.frames.load(std::memory_order_relaxed);
    p.frames_dropped = session.dropped.load(std::memory_order_relaxed);
    p.video_bytes = session.video_bytes.load(std::memory_order_relaxed);
    p.audio_packets = session.audio_packets.load(std::memory_order_relaxed);
    std::optional<std::chrono::steady_clock::time_point> skip = session.last_skip();
    // A session that has never skipped has no time here and reads as false.
    p.skipped_recently = skip && now - *skip < kRecentSkip;
    return p;
}

}  // namespace

EngineStatus engine_status(const EngineHandle& handle) {
    return engine_status(handle, std::chrono::steady_clock::now());
}

EngineStatus engine_status(const EngineHandle& handle, std::chrono::steady_clock::time_point now) {
    EngineStatus out;
    // The pairing is copied for conversion after the state lock is let go.
    PairingState pairing = handle.state->with([&](const EngineState& s) {
        out.settings = s.settings;
        out.target = s.target;
        out.phones = s.phones;
        out.connecting_to = s.connecting_to;
        out.last_error = s.last_error;
        out.camera_status = s.camera_status.value_or(VirtualCameraStatus{});
        return s.pairing;
    });

    if (auto session = handle.link->get()) out.phone = phone_status(*session, now);

    if (const auto* text = std::get_if<std::string>(&handle.microphone)) out.microphone_error = *text;

    if (const auto* code = std::get_if<PairingState::Code>(&pairing.value)) {
        PairingPromptState prompt = code->prompt ? pairing_prompt_snapshot(*code->prompt) : PairingPromptState{};
        out.pairing.value = PairingStatus::Code{code->label, std::move(prompt)};
    } else if (const auto* qr = std::get_if<QrPairing>(&pairing.value)) {
        // An expired pairing can stay in the state until a pass clears it; 5 seconds past the
        // deadline this gives zero, not minus 5 seconds.
        auto remaining = qr->deadline > now ? qr->deadline - now : std::chrono::steady_clock::duration::zero();
        out.pairing.value = PairingStatus::Qr{qr->link, remaining};
    }

    if (auto identity = handle_identity(handle)) out.paired = paired_phone_list(*identity->paired_phones);
    return out;
}

}  // namespace glimmerframe
