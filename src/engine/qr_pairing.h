// The pending QR pairing: the link and its one-time secret, which both
// programs build the same way, and the engine's pending pairing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/discovery.h"
#include "link/fingerprint.h"

namespace glimmerframe {

struct EngineHandle;
struct EngineState;

using QrSecret = std::array<uint8_t, 16>;

// How long a shown pairing link stays valid.
inline constexpr std::chrono::seconds kQrPairingLifetime{300};

struct QrPairing {
    std::string link;
    std::chrono::steady_clock::time_point deadline;
    QrSecret secret{};
};

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper case).
std::string percent_encode(std::string_view text);

// "glimmerframe://pair?v=2&fp=<fingerprint>&s=<secret>&n=<name>".
std::string qr_pairing_link(const Fingerprint& fingerprint, const QrSecret& secret, std::string_view name);

// The first 8 bytes of SHA-256(secret) as 16 lower-case hex digits: what the
// phone that scanned the link announces as its "pair" value.
std::string qr_pairing_id(const QrSecret& secret);

// A new one-time secret from the system's random source (its failure is fatal).
QrSecret new_qr_secret();

// A new pending pairing, valid for kQrPairingLifetime from `now`.
QrPairing start_qr_pairing(const Fingerprint& fingerprint, std::string_view name,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Whether a phone announcing `pair_value` with protocol `version` answers the
// pending pairing at `now` (never at or after the deadline).
bool answers_qr_pairing(const QrPairing& pairing, std::optional<uint32_t> version,
                        const std::optional<std::string>& pair_value, std::chrono::steady_clock::time_point now);

// Starts a new pending pairing in the engine, replacing any earlier one;
// nothing without an identity.
void start_qr_pairing(const EngineHandle& handle);

// The first of the engine's phones (in name order) that answers its pending,
// unexpired QR pairing. The caller holds the state lock.
std::optional<FoundPhone> phone_answering_qr(const EngineState& state,
                                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace glimmerframe
