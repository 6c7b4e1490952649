/*
 * Browses DNS-SD service types over multicast DNS on a background thread and reports instances as
 * they resolve or vanish. Callers queue a command and then write to an eventfd, which wakes the
 * poll loop in run(). Each turn of the loop takes commands first, then stores packets in the
 * record cache; upkeep() then derives the instances from the cache, sends events and gathers the
 * due questions into one query. Callers and daemon share the command channel, the eventfd, the
 * event channels and the stop reason behind its mutex; sockets, cache, browses and instances
 * belong to the daemon thread once it runs.
 */
#include "link/mdns/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "base/logging.h"
#include "link/mdns/interfaces.h"

namespace glimmerframe::mdns {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds the memory that traffic on the network can claim. At the limit store() refuses new
// records but still renews those it holds.
constexpr size_t kMaxCachedRecords = 2048;
constexpr size_t kQueryLimit = 1400;  // fits one Ethernet frame over IPv4 and IPv6
constexpr auto kRescanInterval = 5s;
constexpr auto kMaxQueryInterval = std::chrono::duration_cast<Clock::duration>(60min);
constexpr auto kMaxResolveInterval = std::chrono::duration_cast<Clock::duration>(60s);
// How long a record lives on after a goodbye, a cache flush or the loss of its interface. A fresh
// announcement within that second renews it, and no removal is reported.
constexpr auto kGoodbyeDelay = 1s;

struct BrowseCmd {
    std::string type;
    ChannelPtr<ServiceEvent> events;
};
struct VerifyCmd {
    std::string fullname;
    std::chrono::milliseconds timeout;
};
// The reply channel may be null; finish() checks before sending.
struct ExitCmd {
    ChannelPtr<bool> reply;
};
using Command = std::variant<BrowseCmd, VerifyCmd, ExitCmd>;

// One record as heard on one interface and address family. The same data heard on two interfaces
// makes two entries, so losing one interface leaves the other's entry in place.
struct CachedRecord {
    Record rr;
    std::string key;  // name_key(rr.name)
    int ifindex = 0;
    int family = AF_INET;
    Clock::time_point received;
    Clock::time_point expires;
    Clock::time_point next_refresh;
    uint32_t original_ttl = 0;
    int refresh_step = 0;  // refreshes at 80, 85, 90 and 95 % of the TTL; 4 = done
    bool goodbye = false;
};

// One browse request and its query schedule. The interval is the gap that follows the next query,
// and it doubles after each one.
struct Browse {
    std::string type;
    std::string key;
    ChannelPtr<ServiceEvent> events;
    Clock::time_point next_query;
    Clock::duration interval = 1s;
};

// A service instance, which exists as long as a live PTR in the cache names it. Its details are
// not kept here but worked out from the cache on every upkeep().
struct Instance {
    std::string fullname;
    std::string browse_key;
    // What was last reported as resolved, or empty when the receiver has been told of nothing or
    // of a removal. It suppresses repeated events and decides whether a removal has to be sent.
    std::optional<ServiceResolved> emitted;
    Clock::time_point next_resolve;
    Clock::duration resolve_interval = 1s;
    std::optional<Clock::time_point> verify_deadline;
    Clock::time_point verify_start;
    Clock::time_point verify_next_query;
    int verify_queries = 0;
    // Set when a verify was answered, so that upkeep() reports the instance again even if nothing
    // about it changed.
    bool force_emit = false;
};

// Compares the payload without name, TTL or flush bit, so that a repeated announcement renews its
// cache entry instead of adding a second one. Host names are compared by DNS rules, not byte by
// byte.
bool same_data(const Record& a, const Record& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
    case kTypePtr:
        return names_equal(a.target, b.target);
    case kTypeSrv:
        return a.priority == b.priority && a.weight == b.weight && a.port == b.port && names_equal(a.target, b.target);
    case kTypeTxt:
        return a.txt == b.txt;
    case kTypeA:
    case kTypeAaaa:
        return a.address == b.address;
    default:
        return a.rdata == b.rdata;
    }
}

std::string errno_text(int e) { return std::system_category().message(e); }

}  // namespace

struct Daemon::Impl {
    Channel<Command> commands;
    int wake_fd = -1;
    mutable std::mutex reason_mu;
    std::string reason;

    // Below: the daemon thread's own.
    std::vector<Socket> sockets;
    std::vector<CachedRecord> cache;
    std::vector<Browse> browses;
    std::map<std::string, Instance> instances;  // by name_key(fullname)
    std::set<std::pair<std::string, uint16_t>> due;  // questions for the next query
    // Interface index and family pairs whose failure has been logged, so that a rescan every five
    // seconds does not repeat the warning. A later success clears the entry.
    std::set<std::pair<int, int>> failed_logged;
    Clock::time_point next_rescan;
    std::mt19937 rng{std::random_device{}()};
    std::shared_ptr<spdlog::logger> log = logging::get("glimmerframe_receiver::mdns");

    ~Impl() {
        close_sockets();
        // Closed here and not in finish(), because callers may still write to it after the thread
        // has stopped, and by then the number could belong to another descriptor.
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Must follow the queueing of the command. The other way round, the thread could wake, find no
    // command and sleep until its next deadline.
    void wake() {
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd, &one, sizeof one);
        (void)n;
    }

    // The first reason wins.
    void set_reason(std::string r) {
        std::lock_guard lock(reason_mu);
        if (reason.empty()) reason = std::move(r);
    }

    // Random delay that keeps computers which start or join a network together from all asking at
    // the same moment.
    Clock::duration jitter(int lo_ms, int hi_ms) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo_ms, hi_ms)(rng));
    }

    void close_sockets() {
        for (auto& s : sockets)
            if (s.fd >= 0) ::close(s.fd);
        sockets.clear();
    }

    // ---- interfaces and sockets ----

    struct ScanResult {
        size_t usable = 0;
        size_t open = 0;
        int last_errno = 0;
    };

    // Opens sockets on new interfaces, closes those of vanished ones.
    ScanResult rescan(Clock::time_point now, bool first) {
        ScanResult result;
        auto wanted = usable_interfaces();
        result.usable = wanted.size();
        bool added = false;
        // The index moves on only when the socket stays, since erasing shifts the next one into
        // the same slot. An IPv4 socket whose interface changed its address counts as vanished and
        // is opened anew by the loop below; for IPv6 the index and family decide.
        for (size_t i = 0; i < sockets.size();) {
            auto& s = sockets[i];
            auto it = std::find_if(wanted.begin(), wanted.end(), [&](const Interface& w) {
                return w.ifindex == s.iface.ifindex && w.family == s.iface.family &&
                       (w.family == AF_INET6 || w.v4 == s.iface.v4);
            });
            if (it == wanted.end()) {
                log->debug("leaving interface {} ({})", s.iface.ifname, s.iface.family == AF_INET ? "IPv4" : "IPv6");
                // Has to run before the erase, because s refers to the element that is about to
                // go.
                forget_interface(s.iface.ifindex, s.iface.family, now);
                ::close(s.fd);
                sockets.erase(sockets.begin() + static_cast<long>(i));
                continue;
            }
            // The networks can change while the socket stays valid, and the on-link check of
            // incoming packets relies on them.
            s.iface.nets = it->nets;
            ++i;
        }
        for (const auto& w : wanted) {
            const bool have = std::any_of(sockets.begin(), sockets.end(), [&](const Socket& s) {
                return s.iface.ifindex == w.ifindex && s.iface.family == w.family;
            });
            if (have) continue;
            const int fd = open_socket(w);
            const auto key = std::make_pair(w.ifindex, w.family);
            if (fd < 0) {
                // open_socket() reports failure as a negative errno value.
                result.last_errno = -fd;
                if (failed_logged.insert(key).second)
                    log->warn("no mDNS socket on {} ({}): {}", w.ifname, w.family == AF_INET ? "IPv4" : "IPv6",
                              errno_text(-fd));
                continue;
            }
            failed_logged.erase(key);
            log->debug("joined mDNS on {} ({})", w.ifname, w.family == AF_INET ? "IPv4" : "IPv6");
            sockets.push_back(Socket{w, fd});
            added = true;
        }
        result.open = sockets.size();
        if (added && !first) {
            // New network: ask again from the start of the schedule.
            for (auto& b : browses) {
                b.next_query = now + jitter(20, 120);
                b.interval = 1s;
            }
        }
        // Also gives next_deadline() its first value, which is why start() scans before the thread
        // runs.
        next_rescan = now + kRescanInterval;
        return result;
    }

    // Shortens the records' lives and does not erase them, so a service that is still reachable
    // after an address change has a second to be heard again. Step 4 stops refresh queries for
    // them.
    void forget_interface(int ifindex, int family, Clock::time_point now) {
        for (auto& c : cache) {
            if (c.ifindex == ifindex && c.family == family) {
                c.expires = std::min(c.expires, now + kGoodbyeDelay);
                c.refresh_step = 4;
            }
        }
    }

    // ---- receiving ----

    const Socket* socket_for(int ifindex, int family) const {
        for (const auto& s : sockets)
            if (s.iface.ifindex == ifindex && s.iface.family == family) return &s;
        return nullptr;
    }

    // Reads what is waiting on one socket. Returns false when the socket failed.
    bool read_socket(size_t index) {
        static thread_local std::vector<uint8_t> buf(kMaxMessageSize);
        // The cap of 64 packets keeps one busy socket from holding up commands, timers and the
        // other sockets. Whatever is left makes the next poll() return at once.
        for (int round = 0; round < 64; ++round) {
            const Socket& s = sockets[index];
            sockaddr_storage from{};
            alignas(cmsghdr) char control[256];
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(s.fd, &msg, MSG_DONTWAIT);
            if (n < 0) {
                // An empty queue or an interrupted call is no failure; poll() reports the socket
                // again if data is waiting.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
                log->debug("mDNS socket on {} failed: {}", s.iface.ifname, errno_text(errno));
                return false;
            }
            if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any mDNS packet
            int arrival = 0;
            bool multicast = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    // Copied out because the control data need not be aligned for the structure.
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    arrival = info.ipi_ifindex;
                    multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    arrival = static_cast<int>(info.ipi6_ifindex);
                    multicast = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
                }
            }
            // A multicast packet is read by the socket of its own interface;
            // a unicast one by whichever socket the kernel picked.
            if (arrival == 0) continue;
            // Sockets sharing the port can each get a copy of the same multicast packet. Without
            // this check one packet would be handled once per socket.
            if (multicast && arrival != s.iface.ifindex) continue;
            // The interface of arrival, not the reading socket, decides which networks count as
            // on-link and under which index the records are stored.
            const Socket* owner = socket_for(arrival, s.iface.family);
            if (owner == nullptr) continue;
            auto source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
            if (!source) continue;
            handle_packet(owner->iface, *source, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        }
        return true;
    }

    bool is_browsed(const std::string& key) const {
        return std::any_of(browses.begin(), browses.end(), [&](const Browse& b) { return b.key == key; });
    }

    // The instance map is filled only in upkeep(), so an instance whose PTR came in the same
    // packet is known only through the cache. Hence the second look.
    bool is_instance(const std::string& key) const {
        if (instances.count(key)) return true;
        for (const auto& c : cache)
            if (c.rr.type == kTypePtr && name_key(c.rr.target) == key) return true;
        return false;
    }

    bool is_target(const std::string& key) const {
        for (const auto& c : cache)
            if (c.rr.type == kTypeSrv && name_key(c.rr.target) == key) return true;
        return false;
    }

    void handle_packet(const Interface& iface, const SocketAddress& source, std::span<const uint8_t> data) {
        // Only responses from the mDNS port on this link are taken.
        if (source.port() != kPort || !on_link(iface, source)) return;
        auto parsed = parse_message(data);
        if (!parsed) {
            log->debug("refused an mDNS packet from {}: {}", source.to_string(), parsed.error().to_string());
            return;
        }
        const Message& m = *parsed;
        // Bits 11 to 14 of the flags hold the opcode; anything but a standard query's 0 is
        // ignored.
        if (!m.is_response() || ((m.flags >> 11) & 0xF) != 0) return;
        const auto now = Clock::now();
        // These pointers lead into the parsed message, which lives until the end of the function.
        std::vector<const Record*> records;
        for (const auto* section : {&m.answers, &m.additionals})
            for (const auto& r : *section)
                if (r.klass == kClassIn) records.push_back(&r);
        // The three passes depend on each other: is_instance() looks for PTRs in the cache and
        // is_target() for SRVs. If a packet lists A, SRV, PTR in that order, a single pass would
        // drop the A and the SRV, while this order takes all three.
        std::vector<const Record*> stored;
        // PTRs first, then what they name, then the addresses of their hosts.
        for (const Record* r : records)
            if (r->type == kTypePtr && is_browsed(name_key(r->name)) && store(*r, iface, now)) stored.push_back(r);
        for (const Record* r : records)
            if ((r->type == kTypeSrv || r->type == kTypeTxt) && is_instance(name_key(r->name)) && store(*r, iface, now))
                stored.push_back(r);
        for (const Record* r : records)
            if ((r->type == kTypeA || r->type == kTypeAaaa) && is_target(name_key(r->name)) && store(*r, iface, now))
                stored.push_back(r);
        for (const Record* r : stored) {
            // A goodbye neither replaces other records nor counts as an answer to a verify.
            if (r->ttl == 0) continue;
            const std::string key = name_key(r->name);
            if (r->cache_flush) {
                // A unique record replaces what others said about it more
                // than a second ago.
                for (auto& c : cache) {
                    // Records stored from this packet carry received == now and so are spared: a
                    // host that announces two A records at once keeps both. One heard 10 seconds
                    // ago and not repeated gets one more second.
                    if (c.key == key && c.rr.type == r->type && c.ifindex == iface.ifindex && c.family == iface.family &&
                        c.received < now - 1s) {
                        c.expires = std::min(c.expires, now + kGoodbyeDelay);
                        c.refresh_step = 4;
                    }
                }
            }
            if (r->type == kTypeSrv || r->type == kTypeTxt) {
                auto it = instances.find(key);
                // Either an SRV or a TXT is enough to prove the instance alive. Clearing the
                // deadline here, before upkeep() runs, is what prevents the removal.
                if (it != instances.end() && it->second.verify_deadline) {
                    it->second.verify_deadline.reset();
                    it->second.force_emit = true;
                }
            }
        }
    }

    Clock::time_point refresh_time(const CachedRecord& c) {
        // The random part of up to 2 % spreads the refreshes of many listeners. With a TTL of 120
        // s, step 0 falls 96 to 98.4 s after receipt and step 3 at 114 to 116.4 s.
        const double share = 0.80 + 0.05 * c.refresh_step + std::uniform_real_distribution<double>(0, 0.02)(rng);
        return c.received + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(c.original_ttl * share));
    }

    // Returns true when the record was taken.
    bool store(const Record& r, const Interface& iface, Clock::time_point now) {
        // resolve() copies exactly 4 or 16 bytes from the address, so no other length may enter
        // the cache.
        if ((r.type == kTypeA && r.address.size() != 4) || (r.type == kTypeAaaa && r.address.size() != 16)) return false;
        const std::string key = name_key(r.name);
        auto it = std::find_if(cache.begin(), cache.end(), [&](const CachedRecord& c) {
            return c.key == key && c.ifindex == iface.ifindex && c.family == iface.family && same_data(c.rr, r);
        });
        // A TTL of 0 is a goodbye. It means something only for a record that is held; the entry
        // stays for another second and is no longer refreshed.
        if (r.ttl == 0) {
            if (it == cache.end()) return false;
            it->expires = now + kGoodbyeDelay;
            it->goodbye = true;
            it->refresh_step = 4;
            return true;
        }
        if (it == cache.end()) {
            // Only a new record is refused when the cache is full, as a renewal takes no extra
            // room.
            if (cache.size() >= kMaxCachedRecords) return false;
            // New entries go to the end and renewals keep their place. The address list in
            // resolve() follows this order, so a mere renewal does not look like a change and
            // cause another event.
            cache.push_back(CachedRecord{});
            it = cache.end() - 1;
            it->key = key;
            it->ifindex = iface.ifindex;
            it->family = iface.family;
        }
        it->rr = r;
        it->received = now;
        it->original_ttl = r.ttl;
        it->expires = now + std::chrono::seconds(r.ttl);
        it->goodbye = false;
        it->refresh_step = 0;
        // Must come last, since refresh_time() reads the receipt time, the TTL and the step set
        // above.
        it->next_refresh = refresh_time(*it);
        return true;
    }

    // ---- commands ----

    void handle_browse(BrowseCmd cmd, Clock::time_point now) {
        Browse b;
        b.type = cmd.type;
        b.key = name_key(cmd.type);
        b.events = std::move(cmd.events);
        b.next_query = now + jitter(20, 120);
        b.interval = 1s;
        browses.push_back(std::move(b));
    }

    // Starts a verify or extends the running one. An unknown instance is ignored without any
    // event.
    void handle_verify(const VerifyCmd& cmd, Clock::time_point now) {
        auto it = instances.find(name_key(cmd.fullname));
        if (it == instances.end()) return;
        Instance& inst = it->second;
        const auto deadline = now + cmd.timeout;
        if (!inst.verify_deadline) {
            inst.verify_start = now;
            inst.verify_next_query = now;
            inst.verify_queries = 0;
            inst.verify_deadline = deadline;
        } else {
            // A second request can lengthen the wait but not cut it short: 2 s asked for one
            // second into a 5 s verify leaves the deadline at 5 s. The queries already counted are
            // not repeated.
            inst.verify_deadline = std::max(*inst.verify_deadline, deadline);
        }
    }

    // Stops for good: sockets closed, every channel closed, replies sent.
    void finish(const std::string& why, std::vector<ChannelPtr<bool>> replies) {
        // Set before any channel closes, so that a caller who sees a closed channel can already
        // read why.
        set_reason(why);
        close_sockets();
        commands.close();
        // Commands that were queued but not handled still have someone waiting: browses get their
        // channel closed and further exits their reply. Pending verifies are dropped.
        while (auto cmd = commands.try_recv()) {
            if (auto* b = std::get_if<BrowseCmd>(&*cmd)) b->events->close();
            if (auto* e = std::get_if<ExitCmd>(&*cmd)) replies.push_back(e->reply);
        }
        for (auto& b : browses) b.events->close();
        browses.clear();
        // Sent last, because a reply promises that the sockets and event channels are already
        // closed.
        for (auto& r : replies)
            if (r) r->send(true);
        log->debug("mDNS daemon stopped: {}", why);
    }

    // ---- upkeep: expiry, instances, queries ----

    void emit(const Instance& inst, ServiceEvent event) {
        for (auto& b : browses)
            if (b.key == inst.browse_key) b.events->send(std::move(event));
    }

    // When a service changes its port, the old SRV can stay for up to a second beside the new one;
    // the latest receipt decides. On equal times the later entry wins.
    const CachedRecord* newest(const std::string& key, uint16_t type) const {
        const CachedRecord* best = nullptr;
        for (const auto& c : cache)
            if (c.rr.type == type && c.key == key && (best == nullptr || c.received >= best->received)) best = &c;
        return best;
    }

    // Builds the full picture of an instance from the cache, or nothing unless an SRV, a TXT and
    // an address of the SRV's host are all held. Addresses are gathered from every interface.
    std::optional<ServiceResolved> resolve(const std::string& key, const Instance& inst) const {
        const CachedRecord* srv = newest(key, kTypeSrv);
        const CachedRecord* txt = newest(key, kTypeTxt);
        if (srv == nullptr || txt == nullptr) return std::nullopt;
        ServiceResolved out;
        out.fullname = inst.fullname;
        out.host = srv->rr.target;
        out.port = srv->rr.port;
        out.txt = parse_txt(txt->rr.txt);
        const std::string host = name_key(srv->rr.target);
        // Taking the types in this order puts the IPv4 addresses first.
        for (uint16_t type : {kTypeA, kTypeAaaa}) {
            for (const auto& c : cache) {
                if (c.rr.type != type || c.key != host) continue;
                SocketAddress a;
                if (type == kTypeA) {
                    std::array<uint8_t, 4> b{};
                    std::copy_n(c.rr.address.begin(), 4, b.begin());
                    a = SocketAddress::v4(b, out.port);
                } else {
                    std::array<uint8_t, 16> b{};
                    std::copy_n(c.rr.address.begin(), 16, b.begin());
                    // A link-local address is only reachable through the
                    // interface it was seen on.
                    const uint32_t scope = is_link_local6(b.data()) ? static_cast<uint32_t>(c.ifindex) : 0;
                    a = SocketAddress::v6(b, out.port, scope);
                }
                // An address heard on two interfaces is listed once. Link-local IPv6 addresses
                // differ in their scope and stay separate.
                if (std::find(out.addresses.begin(), out.addresses.end(), a) == out.addresses.end())
                    out.addresses.push_back(a);
            }
        }
        if (out.addresses.empty()) return std::nullopt;
        return out;
    }

    // Does all timed work. The order matters: dead records go first, instances are then matched to
    // what is left, and questions are gathered before the single query at the end.
    void upkeep(Clock::time_point now) {
        if (now >= next_rescan) rescan(now, false);

        // Verifies that got no answer: forget the instance.
        for (auto& [key, inst] : instances) {
            if (!inst.verify_deadline || now < *inst.verify_deadline) continue;
            inst.verify_deadline.reset();
            log->debug("no answer from {}; removing it", logging::escape_control(inst.fullname));
            const std::string k = key;
            // Without its PTR the instance is no longer alive, so the loop further down reports
            // the removal in this same pass. The host's addresses stay, as other instances may
            // share them.
            std::erase_if(cache, [&](const CachedRecord& c) {
                return (c.rr.type == kTypePtr && name_key(c.rr.target) == k) ||
                       ((c.rr.type == kTypeSrv || c.rr.type == kTypeTxt) && c.key == k);
            });
        }

        std::erase_if(cache, [&](const CachedRecord& c) { return c.expires <= now; });

        // Instances named by live PTRs.
        std::set<std::string> alive;
        for (const auto& c : cache) {
            if (c.rr.type != kTypePtr) continue;
            const std::string k = name_key(c.rr.target);
            // Several interfaces may hold a PTR to the same instance; the first one found names it
            // and settles its browse.
            if (!alive.insert(k).second) continue;
            if (!instances.count(k)) {
                Instance inst;
                inst.fullname = c.rr.target;
                inst.browse_key = c.key;
                inst.next_resolve = now;
                instances.emplace(k, std::move(inst));
            }
        }
        // An instance that was never reported as resolved disappears without an event.
        for (auto it = instances.begin(); it != instances.end();) {
            if (alive.count(it->first)) {
                ++it;
                continue;
            }
            if (it->second.emitted) emit(it->second, ServiceRemoved{it->second.fullname});
            it = instances.erase(it);
        }
        for (auto& [key, inst] : instances) {
            auto info = resolve(key, inst);
            if (info) {
                // Sends when the instance is new, when anything in it differs from the last event,
                // or when a verify was answered.
                if (!inst.emitted || *inst.emitted != *info || inst.force_emit) {
                    log->debug("resolved {}", logging::escape_control(info->fullname));
                    inst.emitted = info;
                    emit(inst, *info);
                }
                inst.force_emit = false;
                // Back to one second, so that a later loss of details is queried quickly again.
                inst.resolve_interval = 1s;
                continue;
            }
            inst.force_emit = false;
            if (inst.emitted) {
                emit(inst, ServiceRemoved{inst.fullname});
                inst.emitted.reset();
            }
            if (now >= inst.next_resolve) {
                // Ask for what is missing.
                const CachedRecord* srv = newest(key, kTypeSrv);
                if (srv == nullptr) due.insert({inst.fullname, kTypeSrv});
                if (newest(key, kTypeTxt) == nullptr) due.insert({inst.fullname, kTypeTxt});
                // The host to ask about is known only from the SRV. Without one, the addresses
                // wait until it has arrived.
                if (srv != nullptr) {
                    due.insert({srv->rr.target, kTypeA});
                    due.insert({srv->rr.target, kTypeAaaa});
                }
                inst.next_resolve = now + inst.resolve_interval;
                // The gaps grow as 1, 2, 4, 8, 16, 32 and then 60 seconds for as long as the
                // instance stays unresolved.
                inst.resolve_interval = std::min(inst.resolve_interval * 2, kMaxResolveInterval);
            }
        }

        for (auto& [key, inst] : instances) {
            if (!inst.verify_deadline || now < inst.verify_next_query) continue;
            due.insert({inst.fullname, kTypeSrv});
            due.insert({inst.fullname, kTypeTxt});
            ++inst.verify_queries;
            // A verify asks twice, at its start and after a third of its time: with a timeout of 3
            // s, at 0 s and 1 s. The maximum then takes it out of next_deadline().
            inst.verify_next_query = inst.verify_queries == 1
                                         ? inst.verify_start + (*inst.verify_deadline - inst.verify_start) / 3
                                         : Clock::time_point::max();
        }

        for (auto& c : cache) {
            // Each record is asked for up to four times before it expires. A renewal in between
            // puts the step back to 0 in store().
            if (c.refresh_step >= 4 || now < c.next_refresh) continue;
            due.insert({c.rr.name, c.rr.type});
            ++c.refresh_step;
            if (c.refresh_step < 4) c.next_refresh = refresh_time(c);
        }

        for (auto& b : browses) {
            if (now < b.next_query) continue;
            due.insert({b.type, kTypePtr});
            // Queries follow each other after 1, 2, 4 seconds and so on up to 60 minutes, so they
            // go out at 0, 1, 3 and 7 seconds after the first.
            b.next_query = now + b.interval;
            b.interval = std::min(b.interval * 2, kMaxQueryInterval);
        }

        if (!due.empty()) send_query(now);
    }

    // Turns the due questions into one packet and sends it on every socket. The due set is emptied
    // first, so a failed query is not repeated at once but waits for the normal schedules.
    void send_query(Clock::time_point now) {
        Message m;
        std::set<std::pair<std::string, uint16_t>> asked;
        for (const auto& [name, type] : due) {
            // The due set tells spellings apart, while this comparison by name_key() does not, so
            // names differing only in case are asked once.
            if (!asked.insert({name_key(name), type}).second) continue;
            m.questions.push_back(Question{name, type, kClassIn, false});
        }
        due.clear();
        // Known answers: PTRs we hold with more than half their TTL left.
        for (const auto& q : m.questions) {
            if (q.type != kTypePtr) continue;
            const std::string key = name_key(q.name);
            for (const auto& c : cache) {
                if (c.rr.type != kTypePtr || c.key != key || c.goodbye) continue;
                const auto left = std::chrono::duration_cast<std::chrono::seconds>(c.expires - now).count();
                // Listing a record tells responders not to repeat it. With a TTL of 120 s it is
                // listed at 61 s left but not at 60 s, so a refresh at 80 % of the TTL does draw
                // an answer.
                if (left * 2 <= static_cast<long long>(c.original_ttl)) continue;
                // The same PTR held for two interfaces is listed once.
                const bool dup = std::any_of(m.answers.begin(), m.answers.end(), [&](const Record& r) {
                    return names_equal(r.name, c.rr.name) && same_data(r, c.rr);
                });
                if (dup) continue;
                Record r = c.rr;
                r.cache_flush = false;
                r.ttl = static_cast<uint32_t>(left);
                m.answers.push_back(std::move(r));
            }
        }
        auto packet = encode_message(m, kQueryLimit);
        // Known answers merely save replies, so they are halved until the packet fits, for example
        // 40, 20, 10, 5, 2, 1, 0. The questions are never cut.
        while (!packet && !m.answers.empty()) {
            m.answers.resize(m.answers.size() / 2);
            packet = encode_message(m, kQueryLimit);
        }
        if (!packet) {
            log->debug("mDNS query too large: {}", packet.error().to_string());
            return;
        }
        // The IPv6 group is link-local and needs the interface index as its scope. A failure on
        // one interface does not keep the query from the others.
        for (const auto& s : sockets) {
            SocketAddress to = s.iface.family == AF_INET
                                   ? SocketAddress::v4(kGroup4, kPort)
                                   : SocketAddress::v6(kGroup6, kPort, static_cast<uint32_t>(s.iface.ifindex));
            if (::sendto(s.fd, packet->data(), packet->size(), MSG_NOSIGNAL, to.sockaddr_ptr(), to.sockaddr_len()) < 0)
                log->debug("mDNS query on {} not sent: {}", s.iface.ifname, errno_text(errno));
        }
    }

    // Earliest moment at which upkeep() has something to do. Whatever is counted here must be
    // moved on or dropped by upkeep() once it is due, or the loop would spin without sleeping.
    Clock::time_point next_deadline() const {
        Clock::time_point t = next_rescan;
        for (const auto& b : browses) t = std::min(t, b.next_query);
        for (const auto& c : cache) {
            t = std::min(t, c.expires);
            // After the last refresh the time stays in the past, so it must not count any more.
            if (c.refresh_step < 4) t = std::min(t, c.next_refresh);
        }
        for (const auto& [key, inst] : instances) {
            // A resolved instance keeps its old next_resolve, which is skipped here for the same
            // reason.
            if (!inst.emitted) t = std::min(t, inst.next_resolve);
            if (inst.verify_deadline) t = std::min({t, *inst.verify_deadline, inst.verify_next_query});
        }
        return t;
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = Clock::now();
            const auto wait = next_deadline() - now;
            int timeout_ms = 0;
            // Rounded up, because with 0.4 ms left a timeout of 0 would make the loop spin until
            // the moment came. The cap keeps the value within an int.
            if (wait > Clock::duration::zero())
                timeout_ms = static_cast<int>(std::min<long long>(
                    std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 60'000));
            fds.clear();
            fds.push_back(pollfd{wake_fd, POLLIN, 0});
            // Entry i belongs to sockets[i - 1]. This holds until the reads are done, as sockets
            // are added or removed only after them.
            for (const auto& s : sockets) fds.push_back(pollfd{s.fd, POLLIN, 0});
            const int n = ::poll(fds.data(), fds.size(), timeout_ms);
            if (n < 0 && errno != EINTR) {
                finish("poll failed: " + errno_text(errno), {});
                return;
            }
            if (n > 0 && (fds[0].revents & POLLIN)) {
                uint64_t count = 0;
                // Resets the counter, so that many wakes collapse into one. Left unread, it would
                // make every poll() return immediately.
                ssize_t r = ::read(wake_fd, &count, sizeof count);
                (void)r;
            }
            // Commands first: a browse asked for before a packet came in
            // must see that packet.
            const auto woke = Clock::now();
            while (auto cmd = commands.try_recv()) {
                if (auto* e = std::get_if<ExitCmd>(&*cmd)) {
                    finish("the mDNS daemon was shut down", {e->reply});
                    return;
                }
                if (auto* b = std::get_if<BrowseCmd>(&*cmd)) handle_browse(std::move(*b), woke);
                if (auto* v = std::get_if<VerifyCmd>(&*cmd)) handle_verify(*v, woke);
            }
            std::vector<size_t> broken;
            // The result entries mean something only when poll() reported at least one, hence the
            // check of n.
            for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                if (!read_socket(i - 1)) broken.push_back(i - 1);
            }
            const auto after = Clock::now();
            // Erased from the back so that the remaining indexes stay right: with 0 and 2 broken,
            // 2 goes first.
            for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
                // Reopened at the next rescan if the interface is still there.
                ::close(sockets[*it].fd);
                sockets.erase(sockets.begin() + static_cast<long>(*it));
            }
            upkeep(after);
        }
    }
};

Daemon::Daemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Daemon>> Daemon::start() {
    auto impl = std::make_shared<Impl>();
    impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl->wake_fd < 0) return Error::io(errno).context("starting the mDNS daemon");
    const auto scan = impl->rescan(Clock::now(), true);
    // No usable interface at all is not an error: the daemon starts without sockets and picks up
    // interfaces in later rescans.
    if (scan.usable > 0 && scan.open == 0)
        return Error::io(scan.last_errno).context("no mDNS socket could be opened on any interface");
    std::unique_ptr<Daemon> daemon(new Daemon(impl));
    try {
        // The thread holds its own reference, so the state outlives run() whatever happens to the
        // Daemon object.
        daemon->thread_ = std::thread([impl] { impl->run(); });
    } catch (const std::system_error& e) {
        return Error::io(e.code().value()).context("starting the mDNS daemon thread");
    }
    return daemon;
}

// The join is needed even when shutdown() returns false because the daemon has already stopped,
// since destroying a joinable std::thread ends the process.
Daemon::~Daemon() {
    shutdown();
    if (thread_.joinable()) thread_.join();
}

Result<ChannelPtr<ServiceEvent>> Daemon::browse(const std::string& service_type) {
    std::vector<std::string> labels;
    // The type must be a full name with its closing dot; checking here gives the caller the error
    // directly rather than a channel that stays silent.
    if (service_type.empty() || service_type.back() != '.' || !name_to_labels(service_type, labels))
        return Error::message("not a service type: " + service_type);
    auto events = std::make_shared<Channel<ServiceEvent>>();
    if (!impl_->commands.send(BrowseCmd{service_type, events}))
        return Error::message("the mDNS daemon has stopped: " + stop_reason());
    impl_->wake();
    return events;
}

// True means only that the request was queued; the outcome arrives as an event on the browse
// channel.
bool Daemon::verify(const std::string& fullname, std::chrono::milliseconds timeout) {
    if (!impl_->commands.send(VerifyCmd{fullname, timeout})) return false;
    impl_->wake();
    return true;
}

bool Daemon::shutdown(ChannelPtr<bool> reply) {
    if (!impl_->commands.send(ExitCmd{std::move(reply)})) return false;
    impl_->wake();
    return true;
}

std::string Daemon::stop_reason() const {
    std::lock_guard lock(impl_->reason_mu);
    return impl_->reason.empty() ? std::string("the mDNS daemon has stopped") : impl_->reason;
}

}  // namespace glimmerframe::mdns
