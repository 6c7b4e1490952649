/*
 * Decodes UTF-8 and parses numbers independently of the process locale. The text functions walk a
 * string in the same way: they call decode_utf8 at byte i and step on by the len it sets, which is
 * at least 1, so a walk ends even on broken input. The number parsers first check the whole text
 * against their own grammar and only then convert it, so forms that the library converter alone
 * would accept do not get through.
 */
#include "base/text.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace glimmerframe {

// len starts at 1 and grows as each continuation byte passes, so after a failure it covers just
// the good start: E2 82 41 gives U+FFFD with len 2, and the caller's next step reads 41 as "A". A
// first byte of 80 to C1, or above F4, is refused by itself with len 1.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = byte(0);
    len = 1;
    if (c < 0x80) return c;
    // Length of the sequence and the allowed range of its second byte,
    // which rules out overlong forms, surrogates and values past U+10FFFF.
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
        // E0 9F BF would spell U+07FF, which fits in two bytes, so after E0 the second byte must
        // be A0 or more.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return 0xFFFD;
        const unsigned char cc = byte(k);
        if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return 0xFFFD;
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
        len = k + 1;
    }
    len = n;
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        // U+FFFD is also a legal character, so the bytes decide: a spelled-out EF BF BD is valid,
        // while the same value from a broken sequence is not.
        if (decode_utf8(s, i, len) == 0xFFFD && s.compare(i, len, "\xEF\xBF\xBD") != 0) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        if (decode_utf8(s, i, len) == 0xFFFD) out += "\xEF\xBF\xBD";
        else out.append(s.substr(i, len));
    }
    return out;
}

std::string bound_text(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < s.size(); ++chars) {
        // Tested only while bytes remain, so a text of exactly max_chars comes back whole: with a
        // limit of 3, "abc" stays and "abcd" becomes "abc…". An invalid sequence counts as one
        // character and keeps its bytes.
        if (chars == max_chars) return std::string(s.substr(0, i)) + "\u2026";
        std::size_t len = 0;
        decode_utf8(s, i, len);
        i += len;
    }
    return std::string(s);
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view s) {
    // begin == s.size() means that no visible character was found yet. end moves behind each one
    // found, so inner blanks stay; a blank text leaves end at 0 and gives an empty view. The
    // result points into the caller's bytes.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
        if (is_unicode_space(decode_utf8(s, i, len))) continue;
        if (begin == s.size()) begin = i;
        end = i + len;
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

namespace {

template <typename T>
Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return Error::message("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return Error::message("invalid digit found in string");
    // Comes before the conversion so that a stray character is reported as such even in a huge
    // number: "99999999999x" is an invalid digit, not too large.
    for (char c : text)
        if (c < '0' || c > '9') return Error::message("invalid digit found in string");
    T value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return Error::message("number too large to fit in target type");
    if (ec != std::errc() || ptr != text.data() + text.size()) return Error::message("invalid digit found in string");
    return value;
}

// `lower` must already be in lower case: only `a` is folded, and only its ASCII letters.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Digits, an optional "." with digits, an optional exponent; at least one
// digit before the exponent.
bool is_decimal(std::string_view t) {
    std::size_t i = 0, digits = 0;
    auto is_digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
    while (is_digit(i)) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (is_digit(i)) ++i, ++digits;
    }
    // Refuses "." and "e5", while "5." and ".5" have their digit.
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!is_digit(i)) return false;
        while (is_digit(i)) ++i;
    }
    return i == t.size();
}

}  // namespace

Result<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
Result<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }

Result<double> parse_f64(std::string_view text) {
    if (text.empty()) return Error::message("cannot parse float from empty string");
    bool negative = false;
    std::string_view t = text;
    if (t.front() == '+' || t.front() == '-') {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // The sign is taken off first and multiplied back, so "-0" gives -0.0. A second sign, as in
    // "+-5", is left in t and fails is_decimal.
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(t, "inf") || equals_ignoring_case(t, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (!is_decimal(t)) return Error::message("invalid float literal");
    // strtod in the C locale rounds correctly and saturates: an infinity
    // when too large, zero (or a subnormal) when too small.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a terminating NUL, which a view does not promise. It would also take
    // hexadecimal floats and leading blanks, but is_decimal has already refused those.
    std::string digits(t);
    double value = ::strtod_l(digits.c_str(), nullptr, c_locale);
    return sign * value;
}

}  // namespace glimmerframe
