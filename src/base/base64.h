// Base64 in its two alphabets: base64url without padding (RFC 4648
// section 5), used for fingerprints and secrets, and standard base64 with
// padding, used inside PEM blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace glimmerframe {

std::string base64url_encode(std::span<const uint8_t> bytes);

// Strict: only the url alphabet, no "=" and no white space, a length that
// is not 1 modulo 4, and zero bits after the last data bit. The error text
// says what was wrong.
Result<std::vector<uint8_t>> base64url_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace glimmerframe
