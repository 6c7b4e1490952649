// An IPv4 or IPv6 address with a port: where a phone is dialled.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace glimmerframe {

class SocketAddress {
public:
    // 0.0.0.0:0
    SocketAddress();

    static SocketAddress v4(const std::array<uint8_t, 4>& address, uint16_t port);
    // scope_id is the interface index of a link-local address (0 for none).
    static SocketAddress v6(const std::array<uint8_t, 16>& address, uint16_t port,
                            uint32_t scope_id = 0, uint32_t flowinfo = 0);
    // Only AF_INET and AF_INET6 are taken.
    static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, socklen_t len);

    bool is_v4() const { return storage_.ss_family == AF_INET; }
    bool is_v6() const { return storage_.ss_family == AF_INET6; }
    uint16_t port() const;
    void set_port(uint16_t port);
    uint32_t scope_id() const;   // 0 for IPv4
    uint32_t flowinfo() const;   // 0 for IPv4

    const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t sockaddr_len() const;

    // "192.168.1.20", "fe80::1%3" (the scope as the interface index).
    std::string ip_text() const;
    // "192.168.1.20:7310", "[fe80::1%3]:7310".
    std::string to_string() const;

    // Same family, address and port; for IPv6 also flow information and scope.
    friend bool operator==(const SocketAddress& a, const SocketAddress& b);
    friend bool operator!=(const SocketAddress& a, const SocketAddress& b) { return !(a == b); }

private:
    sockaddr_storage storage_{};
};

}  // namespace glimmerframe
