/*
 * Keeps an IPv4 or IPv6 endpoint in one sockaddr_storage, whose family field decides whether its
 * bytes are viewed as sockaddr_in or sockaddr_in6. The constructor, the factories and
 * from_sockaddr leave the family as AF_INET or AF_INET6, so most accessors test only is_v4() and
 * treat the other case as IPv6. Ports and flow information are stored in network byte order and
 * converted on the way in and out; the scope is kept as given.
 */
#include "link/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace glimmerframe {

namespace {
const sockaddr_in& as_v4(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in&>(s); }
const sockaddr_in6& as_v6(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in6&>(s); }
}  // namespace

SocketAddress::SocketAddress() {
    auto& sin = reinterpret_cast<sockaddr_in&>(storage_);
    sin.sin_family = AF_INET;
}

SocketAddress SocketAddress::v4(const std::array<uint8_t, 4>& address, uint16_t port) {
    SocketAddress a;
    auto& sin = reinterpret_cast<sockaddr_in&>(a.storage_);
    sin.sin_family = AF_INET;
    std::memcpy(&sin.sin_addr, address.data(), 4);
    sin.sin_port = htons(port);
    return a;
}

SocketAddress SocketAddress::v6(const std::array<uint8_t, 16>& address, uint16_t port,
                                uint32_t scope_id, uint32_t flowinfo) {
    SocketAddress a;
    // The constructor has already marked the storage as IPv4, so it is cleared before being filled
    // as the larger IPv6 structure.
    a.storage_ = {};
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(a.storage_);
    sin6.sin6_family = AF_INET6;
    std::memcpy(&sin6.sin6_addr, address.data(), 16);
    sin6.sin6_port = htons(port);
    sin6.sin6_scope_id = scope_id;
    sin6.sin6_flowinfo = htonl(flowinfo);
    return a;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
    if (sa == nullptr) return std::nullopt;
    SocketAddress a;
    a.storage_ = {};
    // The length only has to cover the family's structure: a sockaddr_in passed with the length of
    // a whole sockaddr_storage is accepted, and just its own bytes are copied.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&a.storage_, sa, sizeof(sockaddr_in));
        return a;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&a.storage_, sa, sizeof(sockaddr_in6));
        return a;
    }
    return std::nullopt;
}

uint16_t SocketAddress::port() const {
    return ntohs(is_v4() ? as_v4(storage_).sin_port : as_v6(storage_).sin6_port);
}

void SocketAddress::set_port(uint16_t port) {
    if (is_v4())
        reinterpret_cast<sockaddr_in&>(storage_).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6&>(storage_).sin6_port = htons(port);
}

uint32_t SocketAddress::scope_id() const { return is_v6() ? as_v6(storage_).sin6_scope_id : 0; }

uint32_t SocketAddress::flowinfo() const { return is_v6() ? ntohl(as_v6(storage_).sin6_flowinfo) : 0; }

// Socket calls take the size of the family's structure, not that of the larger storage behind
// sockaddr_ptr().
socklen_t SocketAddress::sockaddr_len() const {
    return is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string SocketAddress::ip_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4()) {
        inet_ntop(AF_INET, &as_v4(storage_).sin_addr, buf, sizeof buf);
        return buf;
    }
    inet_ntop(AF_INET6, &as_v6(storage_).sin6_addr, buf, sizeof buf);
    std::string text = buf;
    if (scope_id() != 0) text += "%" + std::to_string(scope_id());
    return text;
}

std::string SocketAddress::to_string() const {
    if (is_v4()) return ip_text() + ":" + std::to_string(port());
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return "[" + ip_text() + "]:" + std::to_string(port());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
    // Once the families match, testing a alone settles how both are viewed.
    if (a.storage_.ss_family != b.storage_.ss_family) return false;
    if (a.is_v4()) {
        const auto& x = as_v4(a.storage_);
        const auto& y = as_v4(b.storage_);
        // Both sides hold network byte order, so no conversion is needed. Comparing field by field
        // leaves out the padding, which from_sockaddr copies from its caller.
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto& x = as_v6(a.storage_);
    const auto& y = as_v6(b.storage_);
    return x.sin6_port == y.sin6_port && x.sin6_flowinfo == y.sin6_flowinfo &&
           x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

}  // namespace glimmerframe
