// Text helpers every layer shares: UTF-8 decoding, trimming and the parsing
// of numbers typed by people or read from other programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace glimmerframe {

// Decodes the code point that starts at byte `i` of `s` (i < s.size()) and
// sets `len` to its length in bytes. A sequence that is not valid UTF-8
// (overlong, a surrogate, beyond U+10FFFF, cut short) gives U+FFFD, with
// `len` covering its longest valid-looking start (at least one byte).
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len);

bool is_valid_utf8(std::string_view s);

// `s` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Texts from a phone are kept and shown up to this many characters.
inline constexpr std::size_t kPhoneTextChars = 256;

// `s` cut after `max_chars` code points, at a character boundary, with "…"
// added when anything was cut; so one record cannot grow a file or a log by
// megabytes.
std::string bound_text(std::string_view s, std::size_t max_chars = kPhoneTextChars);

// Unicode white space (the White_Space property: ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// `s` without Unicode white space at either end; bytes that are not UTF-8
// are never white space.
std::string_view trim(std::string_view s);

// Whether `s` holds nothing but Unicode white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Numbers as people type them: an optional "+", then decimal digits only,
// within the type's range. Errors: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in
// target type".
Result<std::uint32_t> parse_u32(std::string_view text);
Result<std::uint64_t> parse_u64(std::string_view text);

// A decimal float: an optional sign, digits with an optional fraction and
// exponent (".5" and "5." included), or "inf", "infinity", "nan" in any
// letter case. Too large gives an infinity, too small a zero of the same
// sign. Errors: "cannot parse float from empty string", "invalid float
// literal".
Result<double> parse_f64(std::string_view text);

}  // namespace glimmerframe
