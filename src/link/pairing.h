// Pairing a phone that is not paired yet: the code prompt shared with the
// window or terminal, the digests, and the exchange over a connected link.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "records/effects.h"
#include "records/settings.h"
#include "records/wire.h"
#include "link/identity.h"
#include "link/paired_phones.h"
#include "link/fingerprint.h"

namespace glimmerframe {

class FrameReader;
class TlsLink;

// ---------------------------------------------------------------------------
// Pairing: by a QR link that carries a one-time secret, or by a 6-digit code
// confirmed on both screens.

// Digest labels shared with the phone app; both sides must use these bytes.
inline constexpr std::string_view kPairingCodeLabel = "glimmerframe-pairing-code";    // 25 bytes
inline constexpr std::string_view kPairingProofLabel = "glimmerframe-pairing-proof";  // 26 bytes

inline constexpr size_t kPairingSecretSize = 16;
using PairingSecret = std::array<uint8_t, kPairingSecretSize>;

// The user's answer to the code question.
enum class PairingAnswer : uint8_t { No = 0, Yes = 1, None = 2 };

struct PairingPromptState {
    std::optional<std::string> code;
    bool phone_accepted = false;
    bool finished = false;
    PairingAnswer answer = PairingAnswer::None;
};

// Shared between the session that asks and the window or terminal that
// shows the code and takes the answer. Its two mutexes are never held
// together.
class PairingPrompt {
public:
    PairingPrompt() = default;
    PairingPrompt(const PairingPrompt&) = delete;
    PairingPrompt& operator=(const PairingPrompt&) = delete;

private:
    friend PairingPromptState pairing_prompt_snapshot(const PairingPrompt&);
    friend void answer_pairing(PairingPrompt&, bool);
    friend void mark_phone_accepted(PairingPrompt&);
    friend void finish_pairing_prompt(PairingPrompt&);
    friend PairingAnswer wait_for_answer(PairingPrompt&, std::chrono::steady_clock::time_point);
    friend void set_pairing_prompt_question(PairingPrompt&, std::shared_ptr<TlsLink>, std::string);

    std::mutex link_mutex_;
    std::shared_ptr<TlsLink> link_;  // the asking session's, once the question starts
    mutable std::mutex state_mutex_;
    std::condition_variable changed_;
    PairingPromptState state_;
};

PairingPromptState pairing_prompt_snapshot(const PairingPrompt& prompt);
// Stores the answer (replacing an earlier one) and wakes the waiters; a no
// also shuts the asking session's link down, which ends the pairing at once.
void answer_pairing(PairingPrompt& prompt, bool yes);
void mark_phone_accepted(PairingPrompt& prompt);
void finish_pairing_prompt(PairingPrompt& prompt);
// The answer, or None when the deadline passed first.
PairingAnswer wait_for_answer(PairingPrompt& prompt, std::chrono::steady_clock::time_point deadline);
// The session's side: remembers the link (first), then shows the code.
void set_pairing_prompt_question(PairingPrompt& prompt, std::shared_ptr<TlsLink> link, std::string code);

// Whether and how a session pairs with a phone that is not paired yet.
struct PairingMode {
    struct NotAsked {};
    struct Qr {
        PairingSecret secret{};
    };
    struct Code {
        std::shared_ptr<PairingPrompt> prompt;
    };
    std::variant<NotAsked, Qr, Code> value;

    static PairingMode not_asked() { return {NotAsked{}}; }
    static PairingMode qr(const PairingSecret& secret) { return {Qr{secret}}; }
    static PairingMode code(std::shared_ptr<PairingPrompt> prompt) { return {Code{std::move(prompt)}}; }
};

// SHA-256 over the code label, this computer's and the phone's fingerprint;
// the first 4 bytes big-endian, modulo 1,000,000, as 6 digits.
std::string pairing_code(const Fingerprint& own, const Fingerprint& phone);
// The code of the first 4 digest bytes (exposed for tests).
std::string pairing_code_from_digest_prefix(uint32_t first_four_bytes);

// True when proof is exactly HMAC-SHA-256(secret, proof label, phone, own);
// compared in constant time.
bool verify_pair_proof(std::span<const uint8_t> secret, const Fingerprint& phone, const Fingerprint& own,
                       std::span<const uint8_t> proof);

// How long the pairing step waits on the socket and on the user.
struct PairingTimeouts {
    std::chrono::milliseconds code{std::chrono::seconds(90)};  // the phone's reply and the user's answer
    std::chrono::milliseconds qr{std::chrono::seconds(15)};    // the phone's proof
    std::chrono::milliseconds read{std::chrono::seconds(10)};  // the session's read time-out afterwards
};

struct PairingRequest {
    std::shared_ptr<TlsLink> link;
    FrameReader* reader = nullptr;
    Fingerprint phone;
    std::shared_ptr<const Identity> identity;
    const PairingMode* mode = nullptr;  // Qr or Code
    std::string name;                   // the phone's, as the caller knows it
    std::optional<std::string> id;
    std::function<void(const Fingerprint&)> on_paired;
    // Told when the pairing works but cannot be saved.
    std::function<void(const std::string&)> on_notice;
    PairingTimeouts timeouts;
};

// Runs one pairing exchange on a connected link. On success the phone is
// stored as paired and the read time-out is back to `timeouts.read`. Errors
// the user should see are PairingFailed with their text.
Status pair_with_phone(const PairingRequest& request);

// Sets the socket's read time-out.
Status set_read_timeout(int socket, std::chrono::milliseconds timeout);

// The computer's name: the kernel's host name, else HOSTNAME, else "Computer".
std::string host_name();
// The same from a given host-name file and environment value.
std::string host_name_from(const std::filesystem::path& hostname_file, const char* hostname_env);

}  // namespace glimmerframe
