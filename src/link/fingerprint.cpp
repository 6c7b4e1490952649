/*
 * Turns certificate bytes into their SHA-256 fingerprint and converts fingerprints to and from
 * base64url text.
 */
#include "link/fingerprint.h"

#include <cstring>
#include <string>

#include <openssl/sha.h>

#include "base/base64.h"
#include "base/text.h"

namespace glimmerframe {

std::string Fingerprint::to_string() const { return base64url_encode(bytes); }

Fingerprint fingerprint_of_der(std::span<const uint8_t> der) {
    Fingerprint f;
    SHA256(der.data(), der.size(), f.bytes.data());
    return f;
}

Result<Fingerprint> parse_fingerprint(std::string_view text) {
    std::string trimmed(trim(text));
    auto decoded = base64url_decode(trimmed);
    if (!decoded.ok()) return std::move(decoded).error().context("fingerprint isn't base64url");
    // The copy below reads exactly 32 bytes, so a shorter decoded value must be turned away first,
    // and a longer one would otherwise be silently cut.
    if (decoded->size() != 32) return Error::message("a fingerprint is 32 bytes");
    Fingerprint f;
    std::memcpy(f.bytes.data(), decoded->data(), 32);
    return f;
}

}  // namespace glimmerframe
