// The status snapshot: a self-contained copy of everything the window and
// the tray show, taken one lock at a time, with no input or output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "link/discovery.h"
#include "link/paired_phones.h"
#include "link/pairing.h"
#include "link/socket_address.h"
#include "records/settings.h"
#include "records/wire.h"

namespace glimmerframe {

// The live phone session as the snapshot sees it.
struct PhoneStatus {
    // When the session began: tells one session from the next, even with
    // the same phone.
    std::chrono::steady_clock::time_point started{};
    std::optional<Hello> hello;
    Capabilities capabilities;
    std::optional<State> state;
    std::optional<StreamFormat> stream_format;
    std::optional<AudioFormat> audio_format;
    std::optional<double> round_trip_ms;
    std::optional<SocketAddress> address;
    uint64_t frames_decoded = 0;
    uint64_t frames_dropped = 0;
    uint64_t video_bytes = 0;
    uint64_t audio_packets = 0;
    bool skipped_recently = false;  // the decoder skipped ahead less than 30 s ago

    friend bool operator==(const PhoneStatus&, const PhoneStatus&) = default;
};

// How long a skip-ahead counts as recent.
inline constexpr std::chrono::seconds kRecentSkip{30};

// The pending pairing without its secret.
struct PairingStatus {
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct Qr {
        std::string link;
        std::chrono::steady_clock::duration remaining{};  // zero once the deadline has passed
        friend bool operator==(const Qr&, const Qr&) = default;
    };
    struct Code {
        std::string label;
        PairingPromptState prompt;
        friend bool operator==(const Code& a, const Code& b) {
            return a.label == b.label && a.prompt.code == b.prompt.code &&
                   a.prompt.phone_accepted == b.prompt.phone_accepted && a.prompt.finished == b.prompt.finished &&
                   a.prompt.answer == b.prompt.answer;
        }
    };
    std::variant<None, Qr, Code> value = None{};
    friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
};

struct EngineStatus {
    Settings settings;
    std::optional<Target> target;  // absent reads as Disconnected
    std::vector<FoundPhone> phones;
    std::optional<std::string> connecting_to;
    std::optional<std::string> last_error;
    VirtualCameraStatus camera_status;  // Starting while the engine has none yet
    std::optional<std::string> microphone_error;
    std::optional<PhoneStatus> phone;
    PairingStatus pairing;
    std::vector<PairedPhone> paired;  // empty without an identity

    friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// May be called from any thread, as often as every frame. `now` is the
// monotonic time the skip and the pairing deadline are measured from.
EngineStatus engine_status(const EngineHandle& handle);
EngineStatus engine_status(const EngineHandle& handle, std::chrono::steady_clock::time_point now);

}  // namespace glimmerframe
