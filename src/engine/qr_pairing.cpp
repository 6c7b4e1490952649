/*
 * Makes a random secret, puts it in a link with a fingerprint and a name, and keeps link, secret
 * and deadline together as the engine's pending pairing. A phone answers by announcing a short
 * hash of the secret, not the secret itself. The lookup computes the same hash from the pending
 * secret and compares it with what the listed phones announce, so nothing else has to be stored to
 * recognise the answer.
 */
#include "engine/qr_pairing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

#include "base/base64.h"
#include "base/panic.h"
#include "engine/engine.h"
#include "engine/engine_state.h"

namespace glimmerframe {

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // A space (0x20) gives hex[2] and hex[0], so "%20". Since c is unsigned, a UTF-8 byte
            // such as 0xC3 gives indexes 12 and 3, never a negative one.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string qr_pairing_link(const Fingerprint& fingerprint, const QrSecret& secret, std::string_view name) {
    // The name is free text: an unencoded "&" or "=" in it would be read as part of the link's own
    // fields.
    return "glimmerframe://pair?v=2&fp=" + fingerprint.to_string() + "&s=" + base64url_encode(secret) +
           "&n=" + percent_encode(name);
}

std::string qr_pairing_id(const QrSecret& secret) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(secret.data(), secret.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        panic("SHA-256 is unavailable");
    }
    std::string out;
    char buf[3];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

QrSecret new_qr_secret() {
    QrSecret secret{};
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
        panic("the system has randomness");
    }
    return secret;
}

QrPairing start_qr_pairing(const Fingerprint& fingerprint, std::string_view name,
                           std::chrono::steady_clock::time_point now) {
    QrPairing p;
    p.secret = new_qr_secret();
    p.link = qr_pairing_link(fingerprint, p.secret, name);
    p.deadline = now + kQrPairingLifetime;
    return p;
}

bool answers_qr_pairing(const QrPairing& pairing, std::optional<uint32_t> version,
                        const std::optional<std::string>& pair_value, std::chrono::steady_clock::time_point now) {
    if (now >= pairing.deadline) return false;
    // An absent version compares unequal to 2, so a phone that announces none is refused too.
    if (version != 2u || !pair_value) return false;
    return *pair_value == qr_pairing_id(pairing.secret);
}

void start_qr_pairing(const EngineHandle& handle) {
    auto identity = handle_identity(handle);
    if (!identity) return;
    // The link is made before the state lock is taken.
    QrPairing pairing = start_qr_pairing(identity->fingerprint, host_name());
    // This replaces a pending code question as well as an older QR pairing, whose link stops being
    // answered from here on.
    handle.state->with([&](EngineState& s) { s.pairing.value = std::move(pairing); });
}

std::optional<FoundPhone> phone_answering_qr(const EngineState& state, std::chrono::steady_clock::time_point now) {
    const auto* pairing = std::get_if<QrPairing>(&state.pairing.value);
    if (!pairing || now >= pairing->deadline) return std::nullopt;
    const std::string id = qr_pairing_id(pairing->secret);
    for (const auto& phone : state.phones)
        if (phone.version == 2 && phone.pair == id) return phone;
    return std::nullopt;
}

}  // namespace glimmerframe
