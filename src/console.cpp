#include "console.h"

#include <arpa/inet.h>
#include <glib.h>
#include <qrencode.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace glimmerframe::cli {

const char* const kConsoleHelp =
    "commands:\n"
    "  status                 connection, stream and phone info\n"
    "  lens [n|name]          list lenses, or switch (e.g. `lens 2`, `lens tele`)\n"
    "  res [WxH|4k|1080p|720p] list resolutions for this lens, or switch\n"
    "  fps <n>                frame rate (e.g. `fps 60`)\n"
    "  codec <h264|hevc>      video codec\n"
    "  bitrate <mbps>         encoder bitrate (e.g. `bitrate 20`)\n"
    "  zoom <x>               zoom factor (e.g. `zoom 2`)\n"
    "  torch|mirror|stab <on|off>\n"
    "  mic <on|off>           the phone's microphone\n"
    "  key                    request a keyframe\n"
    "  quit\n";

std::string unicode_lower(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = lowered ? lowered : "";
    g_free(lowered);
    return out;
}

namespace {

template <typename T>
Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return error_from_message("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return error_from_message("invalid digit found in string");
    for (char c : digits)
        if (c < '0' || c > '9') return error_from_message("invalid digit found in string");
    T value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return error_from_message("number too large to fit in target type");
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return error_from_message("invalid digit found in string");
    return value;
}

}  // namespace

Result<uint32_t> parse_u32(std::string_view text) { return parse_unsigned<uint32_t>(text); }

Result<VideoSize> parse_size(std::string_view text) {
    std::string lower = unicode_lower(text);
    if (lower == "4k" || lower == "2160p") return VideoSize{3840, 2160};
    if (lower == "1080p") return VideoSize{1920, 1080};
    if (lower == "720p") return VideoSize{1280, 720};
    size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos) return error_from_message("expected WxH, e.g. 1920x1080");
    GF_TRY(uint32_t width, parse_u32(text.substr(0, x)));
    GF_TRY(uint32_t height, parse_u32(text.substr(x + 1)));
    return VideoSize{width, height};
}

Result<bool> parse_on_off(std::string_view text) {
    if (text == "on" || text == "yes" || text == "true" || text == "1") return true;
    if (text == "off" || text == "no" || text == "false" || text == "0") return false;
    return error_from_message("expected on or off");
}

namespace {

std::optional<std::array<uint8_t, 4>> parse_ipv4(const std::string& s) {
    std::array<uint8_t, 4> a{};
    // inet_pton accepts only the strict dotted-decimal form.
    if (::inet_pton(AF_INET, s.c_str(), a.data()) != 1) return std::nullopt;
    return a;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(const std::string& s) {
    std::array<uint8_t, 16> a{};
    if (::inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
    return a;
}

std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        std::string_view inside = text.substr(1, close - 1);
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        uint32_t scope = 0;
        size_t pct = inside.find('%');
        if (pct != std::string_view::npos) {
            std::string_view zone = inside.substr(pct + 1);
            if (zone.empty()) return std::nullopt;
            for (char c : zone)
                if (c < '0' || c > '9') return std::nullopt;
            auto [ptr, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
            if (ec != std::errc()) return std::nullopt;
            inside = inside.substr(0, pct);
        }
        auto a = parse_ipv6(std::string(inside));
        if (!a) return std::nullopt;
        return SocketAddress::v6(*a, *port, scope);
    }
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto a = parse_ipv4(std::string(text.substr(0, colon)));
    auto port = parse_port(text.substr(colon + 1));
    if (!a || !port) return std::nullopt;
    return SocketAddress::v4(*a, *port);
}

}  // namespace

Result<SocketAddress> parse_host(std::string_view text) {
    if (auto sa = parse_socket_address(text)) return *sa;
    std::string s(text);
    if (auto a = parse_ipv4(s)) return SocketAddress::v4(*a, kDefaultPort);
    if (auto a = parse_ipv6(s)) return SocketAddress::v6(*a, kDefaultPort);
    return error_from_text("not an IP address or IP:port: " + s);
}

std::string draw_qr_code(std::string_view text) {
    std::string data(text);
    // Mixed segment modes keep the bit stream short, so the version stays small.
    QRcode* code = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
        // The pairing link is far below the capacity of the largest version.
        g_error("a pairing link fits in a QR code");
    }
    const int w = code->width;
    auto dark = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= w) return false;
        return (code->data[y * w + x] & 1) != 0;
    };
    std::string out;
    for (int y = -1; y <= w + 2; y += 2) {
        out += "  ";
        for (int x = -2; x <= w + 1; ++x) {
            bool upper_dark = dark(x, y - 1);
            bool lower_dark = dark(x, y);
            if (!upper_dark && !lower_dark) out += "\u2588";
            else if (!upper_dark && lower_dark) out += "\u2580";
            else if (upper_dark && !lower_dark) out += "\u2584";
            else out += " ";
        }
        out += "\n";
    }
    QRcode_free(code);
    return out;
}

std::string format_pairing_code(std::string_view code) {
    if (code.size() == 6) return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
    return std::string(code);
}

bool is_yes_answer(std::string_view line) {
    while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
    while (!line.empty() && g_ascii_isspace(line.back())) line.remove_suffix(1);
    std::string lower;
    for (char c : line) lower += static_cast<char>(g_ascii_tolower(c));
    return lower == "y" || lower == "yes";
}

}  // namespace glimmerframe::cli
