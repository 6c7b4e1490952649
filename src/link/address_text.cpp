/*
 * Turns typed address text into a SocketAddress by trying one form after another: first an address
 * with a port, then bare IPv4, then bare IPv6. The helpers answer nullopt on failure, so a refused
 * form just leads to the next, and only parse_address_text turns the last refusal into an Error.
 * Host names are not looked up.
 */
#include "link/address_text.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>

namespace glimmerframe {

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

// The digit test comes first, so signs and spaces are refused. "65536" fits in 32 bits and fails
// the range check, while "99999999999" overflows and fails through ec.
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
        // For "[fe80::1%3]:5000" close is 10, so inside is "fe80::1%3" and the port text starts at
        // 12.
        std::string_view inside = text.substr(1, close - 1);
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        uint32_t scope = 0;
        // The zone is cut off before parse_ipv6, as inet_pton takes no zone. It must be a number:
        // "%3" gives scope 3, "%eth0" is refused, and no zone leaves 0.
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
    // A bare "fe80::1" also gets here, splits into "fe80:" and "1", and fails as IPv4, which
    // leaves it to the caller's last attempt.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto a = parse_ipv4(std::string(text.substr(0, colon)));
    auto port = parse_port(text.substr(colon + 1));
    if (!a || !port) return std::nullopt;
    return SocketAddress::v4(*a, *port);
}

}  // namespace

Result<SocketAddress> parse_address_text(std::string_view text, std::uint16_t default_port) {
    if (auto sa = parse_socket_address(text)) return *sa;
    std::string s(text);
    if (auto a = parse_ipv4(s)) return SocketAddress::v4(*a, default_port);
    if (auto a = parse_ipv6(s)) return SocketAddress::v6(*a, default_port);
    return Error::message("not an IP address or IP:port: " + s);
}

}  // namespace glimmerframe
