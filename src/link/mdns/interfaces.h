// The network side of the mDNS querier: which interfaces it can use, the
// multicast socket it opens on each, and whether a sender is on the link.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "link/socket_address.h"

namespace glimmerframe::mdns {

inline constexpr uint16_t kPort = 5353;
inline constexpr std::array<uint8_t, 4> kGroup4 = {224, 0, 0, 251};
inline constexpr std::array<uint8_t, 16> kGroup6 = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// One address of an interface, with its prefix length.
struct Net {
    std::array<uint8_t, 16> addr{};
    int prefix = 0;
};

// An interface and address family that multicast can use.
struct Interface {
    int ifindex = 0;
    int family = AF_INET;
    std::string ifname;
    std::array<uint8_t, 4> v4{};  // the IPv4 address multicast leaves from
    std::vector<Net> nets;
};

struct Socket {
    Interface iface;
    int fd = -1;
};

bool is_link_local6(const uint8_t* a);

// The interfaces that are up, running and multicast-capable (loopback
// excluded), one entry per index and family, with all their addresses.
std::vector<Interface> usable_interfaces();

// A non-blocking UDP socket bound to the mDNS port that has joined the group
// on `iface` and sends from it; the socket, or -errno.
int open_socket(const Interface& iface);

// Whether `source` lies in one of the interface's networks (for IPv6, or is
// link-local).
bool on_link(const Interface& iface, const SocketAddress& source);

}  // namespace glimmerframe::mdns
