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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "link/socket_address.h"

namespace glimmerframe::mdns {

// ---- DNS messages -------------------------------------------------------

enum RecordType : uint16_t {
    kTypeA = 1,
    kTypePtr = 12,
    kTypeTxt = 16,
    kTypeAaaa = 28,
    kTypeSrv = 33,
    kTypeNsec = 47,
    kTypeAny = 255,
};
constexpr uint16_t kClassIn = 1;
// Largest message accepted or built (an mDNS packet is at most 9000 bytes).
constexpr size_t kMaxMessageSize = 9000;

// Names are kept in presentation form, ending with ".": a label's "." and
// "\" are escaped with a backslash, other control bytes, space and bytes that
// are not UTF-8 as "\DDD" (a space is "\032"). Compare them with names_equal.
struct Question {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = kClassIn;
    bool unicast_response = false;  // the top bit of the class
    bool operator==(const Question&) const = default;
};

struct Record {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = kClassIn;
    bool cache_flush = false;  // the top bit of the class
    uint32_t ttl = 0;

    // Data by type.
    std::string target;                 // PTR and SRV
    uint16_t priority = 0, weight = 0, port = 0;  // SRV
    std::vector<std::string> txt;       // TXT: its character strings
    std::vector<uint8_t> address;       // A (4 bytes), AAAA (16 bytes)
    std::vector<uint8_t> rdata;         // every other type, raw

    bool operator==(const Record&) const = default;
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Reads a whole message. Refuses (with an error saying why) a message that is
// cut short, larger than kMaxMessageSize, has a compression pointer that does
// not point back before the name that uses it (so no loop can be followed),
// a label or name over the DNS limits, or record data that does not fit its
// length.
Result<Message> parse_message(std::span<const uint8_t> data);

// Builds a message (names uncompressed). Fails when a name cannot be encoded
// or the message would exceed `limit` bytes.
Result<std::vector<uint8_t>> encode_message(const Message& message,
                                            size_t limit = kMaxMessageSize);

// Case-insensitive (ASCII) comparison of two names in presentation form.
bool names_equal(std::string_view a, std::string_view b);
// The name folded to lower case (ASCII), for map keys.
std::string name_key(std::string_view name);

// One key of a DNS-SD TXT record: the key, and the value bytes when the
// entry had an "=".
struct TxtEntry {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const TxtEntry&) const = default;
};
// Splits TXT strings into entries. Empty strings and strings starting with
// "=" are skipped; when a key comes twice (in any letter case) the first wins.
std::vector<TxtEntry> parse_txt(const std::vector<std::string>& strings);

// ---- The daemon -----------------------------------------------------------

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
