// A small multicast DNS / DNS-SD querier: it browses service types, resolves
// their instances and reports them over channels. It answers nothing.
//
// The daemon runs on its own thread with one UDP socket per usable network
// interface and address family (224.0.0.251:5353 and [ff02::fb]:5353, shared
// with other mDNS stacks on the host), queries on the usual schedule with
// known answers, keeps a cache of PTR, SRV, TXT, A and AAAA records with their
// TTLs and goodbyes, and sends "resolved" and "removed" events.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "link/mdns/message.h"
#include "link/socket_address.h"

namespace glimmerframe::mdns {

// An instance with its SRV, TXT and at least one address. Sent again when
// any of them changes, and after a verify that the instance answered.
struct ServiceResolved {
    std::string fullname;  // "Kitchen._glimmerframe._tcp.local."
    std::string host;      // the SRV target
    uint16_t port = 0;
    // IPv4 addresses first; each carries the port, and a link-local IPv6
    // address the index of the interface it was seen on as its scope.
    std::vector<SocketAddress> addresses;
    std::vector<TxtEntry> txt;
    bool operator==(const ServiceResolved&) const = default;
};

// A resolved instance that went away (goodbye, expiry, failed verify).
struct ServiceRemoved {
    std::string fullname;
};

using ServiceEvent = std::variant<ServiceResolved, ServiceRemoved>;

class Daemon {
public:
    // Opens the sockets and starts the daemon thread. Fails when usable
    // interfaces exist but no socket could be opened on any of them, or when
    // the thread cannot start. Interfaces that come and go later are picked
    // up every few seconds.
    static Result<std::unique_ptr<Daemon>> start();

    // Stops the daemon (when still running) and waits for its thread.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts browsing a service type ("_glimmerframe._tcp.local."); events
    // for its instances arrive on the returned channel, which closes when
    // the daemon stops.
    Result<ChannelPtr<ServiceEvent>> browse(const std::string& service_type);

    // Asks the daemon to query an instance's SRV and TXT: an answer within
    // `timeout` sends it as resolved again, no answer removes it. Returns
    // false when the request could not be sent.
    bool verify(const std::string& fullname, std::chrono::milliseconds timeout);

    // Asks the daemon to stop; `reply` (optional) gets `true` once it has
    // closed its sockets and event channels. Returns false when the request
    // could not be sent.
    bool shutdown(ChannelPtr<bool> reply = nullptr);

    // Why the event channels closed ("the mDNS daemon was shut down", ...).
    std::string stop_reason() const;

    struct Impl;

private:
    explicit Daemon(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace glimmerframe::mdns
