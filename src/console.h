// The command-line receiver's own parts: options, terminal pairing, the
// console, the connect loop and start-up.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "socket_address.h"

namespace glimmerframe::cli {

struct VideoSize {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

inline constexpr uint16_t kDefaultPort = 7310;

// "1920x1080", "4k", "2160p", "1080p", "720p"; the errors read like the
// standard integer parser's.
Result<VideoSize> parse_size(std::string_view text);

// An unsigned 32-bit decimal: optional '+', digits only.
Result<uint32_t> parse_u32(std::string_view text);

// "on", "yes", "true", "1" / "off", "no", "false", "0" (case matters).
Result<bool> parse_on_off(std::string_view text);

// "IPv4:port", "[IPv6%zone]:port", or a bare address with the default port.
Result<SocketAddress> parse_host(std::string_view text);

// Full Unicode lower-casing (UTF-8 in, UTF-8 out).
std::string unicode_lower(std::string_view text);

// The QR code of `text` (level M, smallest version) drawn with half blocks,
// two module rows per line, with a light quiet zone.
std::string draw_qr_code(std::string_view text);

// "123 456" for a six-character code; anything else unchanged.
std::string format_pairing_code(std::string_view code);

// y / yes in any case, white space around allowed.
bool is_yes_answer(std::string_view line);

extern const char* const kConsoleHelp;

}  // namespace glimmerframe::cli
