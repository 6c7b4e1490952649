/*
 * Keeps a map of announced phones current from mDNS events and hands out copies of it.
 * start_mdns_daemon opens the daemon and its event channel, browse_phones feeds what arrives to
 * handle_event, and visible_phones reads the result without the entries that recheck_phones_at has
 * hidden. Both maps share the full instance name as key. The phone list takes in news only while
 * browse_phones runs, so a caller that wants it fresh has to keep calling that. find_phones runs
 * the sequence once on its own browser.
 */
#include "link/discovery.h"

#include <algorithm>

#include "base/logging.h"
#include "base/text.h"

namespace glimmerframe {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() {
    static auto logger = logging::get("glimmerframe_receiver::discovery");
    return logger;
}

// The trimmed value of a TXT key (any letter case); absent when the entry
// is missing, has no value, is not UTF-8 or is blank.
std::optional<std::string> txt_value(const std::vector<mdns::TxtEntry>& txt, std::string_view key) {
    for (const auto& e : txt) {
        // The first entry with this key decides: if its value is blank or invalid, a later
        // duplicate is not tried.
        if (!mdns::names_equal(e.key, key)) continue;
        if (!e.value || !is_valid_utf8(*e.value)) return std::nullopt;
        const auto v = trim(*e.value);
        if (v.empty()) return std::nullopt;
        return std::string(v);
    }
    return std::nullopt;
}

void handle_event(PhoneBrowser& browser, const mdns::ServiceEvent& event) {
    if (const auto* removed = std::get_if<mdns::ServiceRemoved>(&event)) {
        if (browser.phones.erase(removed->fullname) > 0)
            log()->debug("phone {} left", logging::escape_control(removed->fullname));
        // The hiding goes with the phone, so no deadline is left behind for a name that is no
        // longer listed.
        browser.hidden_until.erase(removed->fullname);
        return;
    }
    const auto& resolved = std::get<mdns::ServiceResolved>(event);
    // An announcement without addresses leaves an earlier entry as it was; front() below also
    // relies on the list not being empty.
    if (resolved.addresses.empty()) return;
    const auto v4 = std::find_if(resolved.addresses.begin(), resolved.addresses.end(),
                                 [](const SocketAddress& a) { return a.is_v4(); });
    FoundPhone phone;
    phone.address = v4 != resolved.addresses.end() ? *v4 : resolved.addresses.front();
    phone.address.set_port(resolved.port);
    phone.name = phone_display_name(resolved.fullname, browser.service_type);
    phone.id = txt_value(resolved.txt, "id");
    // A missing key keeps the default version 1, and a value that isn't a number reads as 1 too.
    if (auto v = txt_value(resolved.txt, "v")) phone.version = parse_u32(*v).value_or(1);
    if (auto fp = txt_value(resolved.txt, "fp")) {
        // A malformed fingerprint is dropped but the phone stays listed; found_phone_is_paired
        // then answers false for it.
        auto parsed = parse_fingerprint(*fp);
        if (parsed) phone.fingerprint = *parsed;
    }
    phone.pair = txt_value(resolved.txt, "pair");
    log()->debug("phone {} at {}", logging::escape_control(phone.name), phone.address.to_string());
    // A new announcement ends the hiding early. The whole record is replaced, so a key that is no
    // longer announced, such as pair, does not linger.
    browser.hidden_until.erase(resolved.fullname);
    browser.phones.insert_or_assign(resolved.fullname, std::move(phone));
}

}  // namespace

std::string phone_display_name(const std::string& fullname, const std::string& service_type) {
    std::string name = fullname;
    // The size test keeps the subtraction from wrapping when the name is shorter than the type.
    // "Kitchen._glimmerframe._tcp.local." is cut to "Kitchen." and then loses its dot.
    if (fullname.size() >= service_type.size() &&
        mdns::names_equal(std::string_view(fullname).substr(fullname.size() - service_type.size()), service_type)) {
        name = fullname.substr(0, fullname.size() - service_type.size());
        while (!name.empty() && name.back() == '.') name.pop_back();
    }
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        // Near the end compare looks only at the characters left, so a cut-off escape is copied as
        // it stands. "Living\032Room" becomes "Living Room".
        if (name.compare(i, 4, "\\032") == 0) {
            out += ' ';
            i += 4;
        } else {
            out += name[i++];
        }
    }
    return out;
}

// A moved-from browser holds no daemon, so returning one from start_mdns_daemon does not stop the
// daemon that moved along.
PhoneBrowser::~PhoneBrowser() { close_phone_browser(*this); }

Result<PhoneBrowser> start_mdns_daemon() {
    GF_TRY(auto daemon, mdns::Daemon::start());
    GF_TRY(auto events, daemon->browse(kPhoneServiceType));
    PhoneBrowser browser;
    browser.daemon = std::move(daemon);
    browser.events = std::move(events);
    return browser;
}

Status browse_phones(PhoneBrowser& browser, Clock::duration window) {
    // Fixed once before the loop, so events use up the window instead of restarting it.
    const auto deadline = Clock::now() + window;
    if (!browser.events) return Error::message("phone discovery stopped: the browser is closed");
    for (;;) {
        mdns::ServiceEvent event;
        switch (browser.events->recv_until(event, deadline)) {
        case RecvStatus::Timeout:
            return {};
        case RecvStatus::Closed:
            return Error::message("phone discovery stopped: " +
                                   (browser.daemon ? browser.daemon->stop_reason()
                                                   : std::string("the event channel closed")));
        case RecvStatus::Value:
            handle_event(browser, event);
            break;
        }
    }
}

void recheck_phones_at(PhoneBrowser& browser, const SocketAddress& address) {
    const auto deadline = Clock::now() + kRecheckTime;
    for (const auto& [fullname, phone] : browser.phones) {
        if (phone.address != address) continue;
        // The phone stays in the map and is only masked: it shows again once the deadline passes
        // or it is resolved anew, unless a removal event erases it first.
        browser.hidden_until.insert_or_assign(fullname, deadline);
        if (browser.daemon) (void)browser.daemon->verify(fullname, kRecheckTime);
    }
}

std::vector<FoundPhone> visible_phones(const PhoneBrowser& browser) { return visible_phones(browser, Clock::now()); }

std::vector<FoundPhone> visible_phones(const PhoneBrowser& browser, Clock::time_point now) {
    std::vector<FoundPhone> out;
    for (const auto& [fullname, phone] : browser.phones) {
        auto hidden = browser.hidden_until.find(fullname);
        // A phone is visible again at the deadline itself. Expired entries stay in the map, since
        // the browser is const here, and have no further effect.
        if (hidden != browser.hidden_until.end() && hidden->second > now) continue;
        out.push_back(phone);
    }
    sort_found_phones(out);
    return out;
}

// May run twice on one browser, as when find_phones closes it and the destructor follows: the
// second time there is no daemon to stop and nothing left to empty.
void close_phone_browser(PhoneBrowser& browser) {
    if (browser.daemon) {
        (void)browser.daemon->shutdown(std::make_shared<Channel<bool>>());
        browser.daemon.reset();
    }
    browser.events.reset();
    browser.phones.clear();
    browser.hidden_until.clear();
}

bool found_phone_is_paired(const std::vector<PairedPhone>& paired, const FoundPhone& phone) {
    // Without this, a phone that announces no fingerprint would have nothing to compare; it counts
    // as unpaired.
    if (!phone.fingerprint) return false;
    const std::string text = phone.fingerprint->to_string();
    return std::any_of(paired.begin(), paired.end(), [&](const PairedPhone& p) { return p.fingerprint == text; });
}

void sort_found_phones(std::vector<FoundPhone>& phones) {
    std::stable_sort(phones.begin(), phones.end(),
                     [](const FoundPhone& a, const FoundPhone& b) { return a.name < b.name; });
}

}  // namespace glimmerframe

namespace glimmerframe {

Result<std::vector<FoundPhone>> find_phones(std::chrono::steady_clock::duration window) {
    GF_TRY(PhoneBrowser browser, start_mdns_daemon());
    // If the browse fails, the phones found so far are discarded with the browser, whose
    // destructor stops the daemon.
    GF_TRY_VOID(browse_phones(browser, window));
    std::vector<FoundPhone> phones;
    phones.reserve(browser.phones.size());
    for (const auto& [fullname, phone] : browser.phones) phones.push_back(phone);
    close_phone_browser(browser);
    return phones;
}

}  // namespace glimmerframe
