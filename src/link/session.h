// One connection to one phone, from the TCP connect to the close: TLS,
// pairing when needed, the greeting, the ping thread and the message loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "link/stream_sink.h"
#include "records/wire.h"

namespace glimmerframe {

class LinkSlot;
class SocketAddress;
class TlsLink;
struct SessionContext;
struct SessionShared;

inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr const char* kReceiverAppName = "Glimmer Frame Receiver";
inline constexpr const char* kReceiverPlatform = "linux";

// Runs one session on the caller's thread, handing the phone's stream to the
// sink that `media` builds for it. Every return ends the session and says
// why: NotPaired and PairingFailed by kind, others by text.
Status run_session(const SocketAddress& address, const StreamSinkFactory& media, const SessionContext& context,
                   LinkSlot& slot);

// Sends a ping {"t": microseconds since start} every interval while the
// session is live; a failed write ends it silently.
void ping_loop(std::shared_ptr<SessionShared> shared, std::chrono::milliseconds interval);

// 16-bit mono PCM at 48 kHz, the only sound the microphone plays.
bool is_playable_audio(const AudioFormat& format);

// Sends the request as a frame of type 3; the link's error is returned as
// it came, and nothing is retried.
Status write_camera_request(TlsLink& link, const CameraRequest& request);

}  // namespace glimmerframe
