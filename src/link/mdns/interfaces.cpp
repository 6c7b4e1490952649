/*
 * Finds the interfaces multicast DNS can run on, opens a socket for one of them and tells whether
 * a sender's address belongs to its networks. usable_interfaces folds the system's per-address
 * list into one Interface per index and family. open_socket takes such an entry and uses its index
 * and family, plus v4 for IPv4, to join the group and pick the outgoing interface. on_link later
 * compares a source address with the nets gathered in the same entry. Nothing is cached here, so
 * an entry is a snapshot of the moment it was listed.
 */
#include "link/mdns/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace glimmerframe::mdns {

namespace {

// Compares whole bytes while bits last, then the leading bits of one more. For a /20, bits runs
// 20, 12, 4: two full bytes, then the top four bits of the third. A prefix of 0 matches every
// address.
bool in_net(const uint8_t* a, const Net& n, size_t len) {
    int bits = n.prefix;
    for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
        // The cast drops what was shifted above the byte: with 4 bits left, 0xFF << 4 is 0xFF0,
        // which becomes 0xF0.
        const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((a[i] & mask) != (n.addr[i] & mask)) return false;
    }
    return true;
}

// The prefix length of a netmask of the given family.
int prefix_of(const sockaddr* mask, int family) {
    if (mask == nullptr) return 0;
    const uint8_t* p = family == AF_INET
                           ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                           : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    const size_t len = family == AF_INET ? 4 : 16;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) bits += __builtin_popcount(p[i]);
    return bits;
}

}  // namespace

// Tests the ten leading bits of fe80::/10, so fe80 to febf match and fec0 does not.
bool is_link_local6(const uint8_t* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

std::vector<Interface> usable_interfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface without an address, so this has to come before
        // sa_family is read.
        if (ifa->ifa_addr == nullptr) continue;
        const int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const unsigned flags = ifa->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK))
            continue;
        // Index 0 means the lookup failed, for instance because the interface vanished after the
        // list was taken.
        const int index = static_cast<int>(if_nametoindex(ifa->ifa_name));
        if (index == 0) continue;
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const Interface& i) { return i.ifindex == index && i.family == family; });
        if (it == out.end()) {
            Interface i;
            i.ifindex = index;
            i.family = family;
            i.ifname = ifa->ifa_name;
            // v4 keeps the first IPv4 address listed; later ones for the same index only join
            // nets.
            if (family == AF_INET)
                std::memcpy(i.v4.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
            out.push_back(std::move(i));
            // push_back may reallocate and invalidate iterators, so the position is taken afresh.
            it = out.end() - 1;
        }
        Net net;
        if (family == AF_INET)
            std::memcpy(net.addr.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
        else
            std::memcpy(net.addr.data(), &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
        net.prefix = prefix_of(ifa->ifa_netmask, family);
        it->nets.push_back(net);
    }
    freeifaddrs(list);
    return out;
}

int open_socket(const Interface& iface) {
    const int fd = ::socket(iface.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    auto fail = [fd]() {
        // close may overwrite errno, so the cause is saved first.
        const int e = errno;
        ::close(fd);
        return -e;
    };
    const int one = 1, zero = 0, ttl = 255;
    // Both reuse options must be set before bind, or the port could not be shared with other
    // sockets on it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail();
    if (iface.family == AF_INET) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail();
        ip_mreqn mreq{};
        std::memcpy(&mreq.imr_multiaddr, kGroup4.data(), 4);
        std::memcpy(&mreq.imr_address, iface.v4.data(), 4);
        // The same structure serves the join and the choice of outgoing interface; the index ties
        // both to this interface even if its address is not unique.
        mreq.imr_ifindex = iface.ifindex;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return fail();
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) return fail();
        // The results of these three calls are not checked: a refusal leaves the system default
        // and the socket is still returned.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
        // With this off, a socket bound to the wildcard address gets only the groups it joined
        // itself, not those other sockets on the host joined.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) return fail();
    } else {
        // Must precede bind: a dual-stack wildcard socket would also claim the IPv4 side of the
        // port.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail();
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(kPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail();
        ipv6_mreq mreq{};
        std::memcpy(&mreq.ipv6mr_multiaddr, kGroup6.data(), 16);
        mreq.ipv6mr_interface = static_cast<unsigned>(iface.ifindex);
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) return fail();
        const unsigned index = static_cast<unsigned>(iface.ifindex);
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) return fail();
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
#ifdef IPV6_MULTICAST_ALL
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
#endif
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) return fail();
    }
    return fd;
}

bool on_link(const Interface& iface, const SocketAddress& source) {
    // The source's family decides how many bytes are compared, so iface should be the entry of
    // that same family.
    if (source.is_v4()) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(source.sockaddr_ptr());
        const auto* a = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        return std::any_of(iface.nets.begin(), iface.nets.end(), [&](const Net& n) { return in_net(a, n, 4); });
    }
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(source.sockaddr_ptr());
    const auto* a = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
    if (is_link_local6(a)) return true;
    return std::any_of(iface.nets.begin(), iface.nets.end(), [&](const Net& n) { return in_net(a, n, 16); });
}

}  // namespace glimmerframe::mdns
