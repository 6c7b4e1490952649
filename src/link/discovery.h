// Phones on the local network: they announce "_glimmerframe._tcp.local." by
// mDNS with TXT keys id, v, fp and pair; the browser keeps one FoundPhone per
// resolved service instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "link/mdns/daemon.h"
#include "link/paired_phones.h"
#include "link/socket_address.h"
#include "link/fingerprint.h"

namespace glimmerframe {

inline constexpr const char* kPhoneServiceType = "_glimmerframe._tcp.local.";
// How long a phone that could not be reached stays hidden while the mDNS
// daemon verifies it.
inline constexpr std::chrono::seconds kRecheckTime{3};

// One announced phone; a plain value.
struct FoundPhone {
    std::string name;                        // display name
    std::optional<std::string> id;
    uint32_t version = 1;                    // protocol version
    std::optional<Fingerprint> fingerprint;
    std::optional<std::string> pair;         // set while it answers a QR pairing
    // Where to connect: an IPv4 address when the announcement has one. A
    // link-local IPv6 address keeps its interface as scope so it can be dialled.
    SocketAddress address;

    friend bool operator==(const FoundPhone&, const FoundPhone&) = default;
};

// The browse of the phone service; owned by one thread, no lock. Dropping
// it stops the mDNS daemon.
struct PhoneBrowser {
    std::string service_type = kPhoneServiceType;
    std::unique_ptr<mdns::Daemon> daemon;  // absent only when a test feeds `events` itself
    ChannelPtr<mdns::ServiceEvent> events;
    // By full service instance name ("Kitchen._glimmerframe._tcp.local."),
    // ordered bytewise.
    std::map<std::string, FoundPhone> phones;
    // A phone whose full name maps to a later instant is not visible.
    std::map<std::string, std::chrono::steady_clock::time_point> hidden_until;

    PhoneBrowser() = default;
    PhoneBrowser(PhoneBrowser&&) = default;
    PhoneBrowser& operator=(PhoneBrowser&&) = default;
    ~PhoneBrowser();
};

// Starts the mDNS daemon and a browse of the phone service.
Result<PhoneBrowser> start_mdns_daemon();

// Takes in the daemon's events until `window` has passed since the call
// began. Fails only when the event channel has closed:
// "phone discovery stopped: {}".
Status browse_phones(PhoneBrowser& browser, std::chrono::steady_clock::duration window);

// Hides every phone announced at exactly this address (for IPv6 also the
// same scope) for kRecheckTime and asks the daemon to verify each of them.
void recheck_phones_at(PhoneBrowser& browser, const SocketAddress& address);

// Copies of the phones that are not hidden, sorted by name.
std::vector<FoundPhone> visible_phones(const PhoneBrowser& browser);
std::vector<FoundPhone> visible_phones(const PhoneBrowser& browser, std::chrono::steady_clock::time_point now);

// Stops the daemon (its reply is not awaited) and empties the browser.
// Runs when the browser is dropped.
void close_phone_browser(PhoneBrowser& browser);

// Whether the phone advertises a fingerprint that one of `paired` has.
bool found_phone_is_paired(const std::vector<PairedPhone>& paired, const FoundPhone& phone);

// Stable sort by name, bytewise.
void sort_found_phones(std::vector<FoundPhone>& phones);

// The display name of a full instance name: what stands before the service
// type without its trailing dots (the whole name when it does not end with
// the type), with every "\032" read as a space.
std::string phone_display_name(const std::string& fullname, const std::string& service_type);

// The command-line receiver's one-shot search: browses for `window` (three
// seconds by default) with a browser of its own, then stops it. Phones in
// the order of their full instance names.
Result<std::vector<FoundPhone>> find_phones(
    std::chrono::steady_clock::duration window = std::chrono::seconds(3));

}  // namespace glimmerframe
