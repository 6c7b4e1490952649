/*
 * Turns bytes into base64 text, and strict base64url text back into bytes. Both public encoders
 * share one routine that takes the alphabet and the padding choice. The decoder looks symbols up
 * in a table built at compile time from the same url alphabet the encoder uses, checks the symbols
 * and the length first, and only then gathers bits into bytes.
 */
#include "base/base64.h"

#include <array>

namespace glimmerframe {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::span<const uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    // Room for the padded length: 4 bytes in need (4 + 2) / 3 * 4 = 8 symbols.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

constexpr std::array<int8_t, 256> make_url_table() {
    std::array<int8_t, 256> t{};
    // -1 marks bytes outside the alphabet; 0 would not do, as it is the value of 'A'.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kUrlAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kUrlTable = make_url_table();

}  // namespace

std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string base64_encode(std::span<const uint8_t> bytes) { return encode(bytes, kStdAlphabet, true); }

Result<std::vector<uint8_t>> base64url_decode(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (kUrlTable[static_cast<uint8_t>(text[i])] < 0) {
            return Error::message("invalid symbol at offset " + std::to_string(i));
        }
    }
    // A single symbol left over holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return Error::message("invalid length");

    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // acc holds only the bits not yet written out. For "TQ", 19 and 16 make 1232; shifting
        // right by 4 gives the byte 77 and leaves 0, while "TR" leaves 1 and is refused below.
        acc = (acc << 6) | static_cast<uint32_t>(kUrlTable[static_cast<uint8_t>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Leftover bits (2 or 4) carry no data; a canonical encoding has them zero.
    if (acc != 0) return Error::message("invalid last symbol at offset " + std::to_string(text.size() - 1));
    return out;
}

}  // namespace glimmerframe
