// Certificate fingerprints: how this computer and the phones know each
// other, as plain values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace glimmerframe {

// SHA-256 of a certificate's DER bytes.
struct Fingerprint {
    std::array<uint8_t, 32> bytes{};

    // base64url without padding: always 43 characters.
    std::string to_string() const;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint_of_der(std::span<const uint8_t> der);

// Takes the text form back, with surrounding white space trimmed. Errors:
// "fingerprint isn't base64url" (over the decoder's description) and
// "a fingerprint is 32 bytes".
Result<Fingerprint> parse_fingerprint(std::string_view text);

}  // namespace glimmerframe

template <>
struct fmt::formatter<glimmerframe::Fingerprint> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const glimmerframe::Fingerprint& f, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(f.to_string(), ctx);
    }
};
