// How the phone browser reads the mDNS daemon's events, fed straight into its
// event channel (no network).
#include "link/discovery.h"

#include <gtest/gtest.h>

using namespace glimmerframe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Puts hand-made service events into a browser's channel and lets browse_phones handle them with a
// zero wait, so neither a daemon nor a network takes part. Fed holds the browser; its feed()
// queues events and handles them at once, after which a test reads the phones map, hidden_until or
// visible_phones. Phones are keyed by full service name, so a second event for a name replaces the
// entry, while recheck_phones_at goes by address. Sorting and pairing are also checked on values
// built by hand.
const std::string kType = kPhoneServiceType;

// Each seed gives its own run of bytes in steps of 7: seed 3 gives 3, 10, 17 and so on up to 220.
Fingerprint sample_fingerprint(uint8_t seed) {
    Fingerprint f;
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0) {
    return SocketAddress::v4({a, b, c, d}, port);
}
// Takes the scope before the port, the other way round from SocketAddress::v6, because most calls
// here give only a scope.
SocketAddress v6(std::array<uint8_t, 16> bytes, uint32_t scope = 0, uint16_t port = 0) {
    return SocketAddress::v6(bytes, port, scope);
}
const std::array<uint8_t, 16> kLinkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<uint8_t, 16> kGlobal6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

mdns::ServiceResolved resolved(const std::string& fullname, std::vector<std::string> txt,
                               std::vector<SocketAddress> addresses = {v4(192, 168, 1, 20)}, uint16_t port = 7310) {
    mdns::ServiceResolved r;
    r.fullname = fullname;
    r.host = "phone.local.";
    r.port = port;
    // Every address gets the service's port, whatever it had before. That is why cases pass
    // addresses with port 0 and expect 7310.
    for (auto& a : addresses) a.set_port(port);
    r.addresses = std::move(addresses);
    r.txt = mdns::parse_txt(txt);
    return r;
}

struct Fed {
    PhoneBrowser browser;
    // Only the event channel is set up, which is all that browse_phones gets to work with here.
    Fed() { browser.events = std::make_shared<Channel<mdns::ServiceEvent>>(); }
    void feed(std::vector<mdns::ServiceEvent> events) {
        for (auto& e : events) browser.events->send(std::move(e));
        // Even a zero wait handles what is already queued, so the effects are in place when feed()
        // returns.
        auto st = browse_phones(browser, 0ms);
        ASSERT_TRUE(st.ok()) << st.error().to_string();
    }
    // Looks up the full name, label and service type together. The pointer goes into the map, so
    // it must not be used after a feed that removes the entry.
    const FoundPhone* phone(const std::string& label) {
        auto it = browser.phones.find(label + "." + kType);
        return it == browser.phones.end() ? nullptr : &it->second;
    }
};

// An unusable entry counts as absent, and a missing version becomes 1. The version may have a plus
// sign and blanks around it but must fit 32 bits: 4294967295 is kept, 4294967296 falls back to 1.
// Keys match in any letter case, values are trimmed outside but not inside ("  q 1 " gives "q 1"),
// and a blank or non-UTF-8 id is dropped.
TEST(PhoneEvents, TxtEntriesAreRead) {
    const Fingerprint fp = sample_fingerprint(3);
    const std::string fp_text = fp.to_string();
    struct Case {
        std::vector<std::string> txt;
        std::optional<std::string> id;
        uint32_t version;
        bool has_fingerprint;
        std::optional<std::string> pair;
    } cases[] = {
        {{"id=abc", "v=2", "fp=" + fp_text}, "abc", 2, true, std::nullopt},
        {{"v=+3"}, std::nullopt, 3, false, std::nullopt},
        {{"v=-1"}, std::nullopt, 1, false, std::nullopt},
        {{"v=two"}, std::nullopt, 1, false, std::nullopt},
        {{"v=99999999999"}, std::nullopt, 1, false, std::nullopt},
        {{"v=4294967296"}, std::nullopt, 1, false, std::nullopt},
        {{"v=4294967295"}, std::nullopt, 4294967295u, false, std::nullopt},
        {{"v=   "}, std::nullopt, 1, false, std::nullopt},
        {{"v=+"}, std::nullopt, 1, false, std::nullopt},
        {{"v= 7 "}, std::nullopt, 7, false, std::nullopt},
        {{}, std::nullopt, 1, false, std::nullopt},
        {{"ID=xyz", "V=2", "FP=" + fp_text, "Pair=q1"}, "xyz", 2, true, "q1"},
        {{"id=   "}, std::nullopt, 1, false, std::nullopt},
        {{"id"}, std::nullopt, 1, false, std::nullopt},
        {{"id=\xff\xfe"}, std::nullopt, 1, false, std::nullopt},
        {{"id=  abc  ", "pair=  q 1 "}, "abc", 1, false, "q 1"},
        {{"fp=" + fp_text.substr(0, 42)}, std::nullopt, 1, false, std::nullopt},
        {{"fp=" + fp_text.substr(0, 42) + "!"}, std::nullopt, 1, false, std::nullopt},
        {{"fp=  " + fp_text + " "}, std::nullopt, 1, true, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& t : c.txt) what += t + " ";
        // A fresh browser for each case, since all of them use the name Kitchen and would replace
        // each other's entry.
        Fed fed;
        fed.feed({resolved("Kitchen." + kType, c.txt)});
        const FoundPhone* p = fed.phone("Kitchen");
        ASSERT_NE(p, nullptr) << what;  // listed whatever its TXT says
        EXPECT_EQ(p->name, "Kitchen") << what;
        EXPECT_EQ(p->id, c.id) << what;
        EXPECT_EQ(p->version, c.version) << what;
        EXPECT_EQ(p->fingerprint.has_value(), c.has_fingerprint) << what;
        if (c.has_fingerprint) {
            EXPECT_EQ(*p->fingerprint, fp) << what;
        }
        EXPECT_EQ(p->pair, c.pair) << what;
    }
}

// Order matters only within a kind: IPv4 wins from second place too, and IPv6 is taken only when
// there is no IPv4.
TEST(PhoneEvents, AddressIsTheFirstIpv4ElseTheFirstOfAnyKind) {
    struct Case {
        const char* what;
        std::vector<SocketAddress> addresses;
        SocketAddress expected;
    } cases[] = {
        {"IPv4 and link-local", {v4(192, 168, 1, 20), v6(kLinkLocal, 2)}, v4(192, 168, 1, 20, 7310)},
        {"IPv4 after IPv6", {v6(kLinkLocal, 2), v4(192, 168, 1, 20)}, v4(192, 168, 1, 20, 7310)},
        {"global IPv6 only", {v6(kGlobal6)}, v6(kGlobal6, 0, 7310)},
        // A link-local address keeps its interface, or it cannot be dialled.
        {"link-local only", {v6(kLinkLocal, 3)}, v6(kLinkLocal, 3, 7310)},
    };
    for (const auto& c : cases) {
        Fed fed;
        fed.feed({resolved("Kitchen." + kType, {}, c.addresses)});
        ASSERT_NE(fed.phone("Kitchen"), nullptr) << c.what;
        EXPECT_EQ(fed.phone("Kitchen")->address, c.expected) << c.what << ": " << fed.phone("Kitchen")->address.to_string();
    }
    Fed fed;
    // A service resolved without an address is not listed at all.
    fed.feed({resolved("Kitchen." + kType, {}, {})});
    EXPECT_TRUE(fed.browser.phones.empty());
}

// The service type is cut off in any letter case, then the dots left at the end go: "Dots..."
// becomes "Dots". A name of another type stays whole, but its \032 is still read as a space.
TEST(PhoneEvents, DisplayNames) {
    struct Case {
        std::string fullname;
        std::string name;
    } cases[] = {
        {"Kitchen." + kType, "Kitchen"},
        {"My\\032Phone." + kType, "My Phone"},
        {"Dots..." + kType, "Dots"},
        {"KITCHEN._GLIMMERFRAME._TCP.LOCAL.", "KITCHEN"},
        {"Other\\032one.example.local.", "Other one.example.local."},
        {"Tab\\009and\\.dot." + kType, "Tab\\009and\\.dot"},  // no other escape is read
    };
    for (const auto& c : cases) {
        Fed fed;
        fed.feed({resolved(c.fullname, {})});
        // The key stays the full name as received, escapes and letter case included; only the
        // display name is cleaned.
        ASSERT_EQ(fed.browser.phones.count(c.fullname), 1u) << c.fullname;
        EXPECT_EQ(fed.browser.phones.at(c.fullname).name, c.name) << c.fullname;
    }
}

TEST(PhoneEvents, ReplacementAndRemoval) {
    Fed fed;
    // Two events for one name in a single feed: the later one wins, so port 7311 remains and there
    // is still one entry.
    fed.feed({resolved("Kitchen." + kType, {"id=abc"}, {v4(192, 168, 1, 20)}, 7310),
              resolved("Kitchen." + kType, {"id=abc"}, {v4(192, 168, 1, 20)}, 7311)});
    ASSERT_EQ(fed.browser.phones.size(), 1u);
    EXPECT_EQ(fed.phone("Kitchen")->address.port(), 7311);

    fed.feed({mdns::ServiceRemoved{"Nobody." + kType}});
    EXPECT_EQ(fed.browser.phones.size(), 1u);

    // Hiding the phone first puts an entry in hidden_until. The removal must clear that as well,
    // or it would outlive the phone it belongs to.
    recheck_phones_at(fed.browser, v4(192, 168, 1, 20, 7311));
    fed.feed({mdns::ServiceRemoved{"Kitchen." + kType}});
    EXPECT_TRUE(fed.browser.phones.empty());
    EXPECT_TRUE(fed.browser.hidden_until.empty());
}

TEST(PhoneEvents, RecheckHidesForThreeSecondsUnlessResolvedAgain) {
    Fed fed;
    fed.feed({resolved("Kitchen." + kType, {}, {v4(192, 168, 1, 20)}),
              resolved("Hall." + kType, {}, {v4(192, 168, 1, 21)}),
              resolved("Attic." + kType, {}, {v6(kLinkLocal, 2)})});
    ASSERT_EQ(visible_phones(fed.browser).size(), 3u);

    // Another port, or the same link-local address on another interface, is
    // another address.
    recheck_phones_at(fed.browser, v4(192, 168, 1, 20, 7311));
    recheck_phones_at(fed.browser, v6(kLinkLocal, 5, 7310));
    recheck_phones_at(fed.browser, v6(kLinkLocal, 0, 7310));
    EXPECT_EQ(visible_phones(fed.browser).size(), 3u);

    // Taken before the re-checks, so the 3 s cannot end earlier than before + 3000 ms. Looking at
    // +2900 and +3100 ms tests both sides of the limit without sleeping.
    const auto before = Clock::now();
    recheck_phones_at(fed.browser, v4(192, 168, 1, 20, 7310));
    recheck_phones_at(fed.browser, v6(kLinkLocal, 2, 7310));
    auto names = [](const std::vector<FoundPhone>& list) {
        std::vector<std::string> out;
        for (const auto& p : list) out.push_back(p.name);
        return out;
    };
    EXPECT_EQ(names(visible_phones(fed.browser)), std::vector<std::string>{"Hall"});
    EXPECT_EQ(fed.browser.phones.size(), 3u);
    EXPECT_EQ(names(visible_phones(fed.browser, before + 2900ms)), std::vector<std::string>{"Hall"});
    // Passing a later time only asks what would be visible then. Attic is still hidden at the
    // present time, as the last check shows.
    EXPECT_EQ(names(visible_phones(fed.browser, before + 3100ms)), (std::vector<std::string>{"Attic", "Hall", "Kitchen"}));

    // Announced again: visible at once.
    fed.feed({resolved("Kitchen." + kType, {}, {v4(192, 168, 1, 30)})});
    EXPECT_EQ(names(visible_phones(fed.browser)), (std::vector<std::string>{"Hall", "Kitchen"}));
}

TEST(PhoneEvents, SortingByNameBytewiseAndStable) {
    Fed fed;
    // Fed in an order unlike the expected one, with the second twin before the first, so arrival
    // order cannot produce the right result.
    fed.feed({resolved("a." + kType, {}), resolved("B." + kType, {}), resolved("\xc3\x89mile." + kType, {}),
              resolved("Twin." + kType, {"id=second"}), resolved("Twin..." + kType, {"id=first"})});
    std::vector<std::string> order;
    // The id is added only to tell the two phones named Twin apart. By bytes, capitals come before
    // small letters and the UTF-8 name comes last.
    for (const auto& p : visible_phones(fed.browser)) order.push_back(p.name + (p.id ? "/" + *p.id : ""));
    // Equal names keep the order of their full names ("Twin..." before "Twin._").
    EXPECT_EQ(order, (std::vector<std::string>{"B", "Twin/first", "Twin/second", "a", "\xc3\x89mile"}));

    std::vector<FoundPhone> list(3);
    list[0].name = "b";
    list[0].id = "1";
    list[1].name = "a";
    list[2].name = "b";
    list[2].id = "2";
    // Here the list itself sets the order of equal names: b/1, a, b/2 must become a, b/1, b/2.
    sort_found_phones(list);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[1].id, "1");
    EXPECT_EQ(list[2].id, "2");
}

TEST(PhoneEvents, BrowseHandlesEverythingQueuedAndReportsAClosedChannel) {
    Fed fed;
    std::vector<mdns::ServiceEvent> many;
    for (int i = 0; i < 500; ++i) many.push_back(resolved("p" + std::to_string(i) + "." + kType, {}));
    // All 500 have different names, so a single zero-wait browse that stopped early would leave
    // fewer than 500 entries.
    fed.feed(std::move(many));
    EXPECT_EQ(fed.browser.phones.size(), 500u);

    const auto start = Clock::now();
    // With an empty queue the browse has to wait out its 200 ms, not return at once.
    ASSERT_TRUE(browse_phones(fed.browser, 200ms).ok());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 400ms);

    fed.browser.events->close();
    auto st = browse_phones(fed.browser, 1s);
    ASSERT_FALSE(st.ok());
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(st.error().to_string().rfind("phone discovery stopped: ", 0), 0u) << st.error().to_string();
}

TEST(PhoneEvents, PairedIsDecidedByTheAdvertisedFingerprint) {
    const Fingerprint mine = sample_fingerprint(1);
    // The matching entry is second, so the search has to go past the first. The found phone never
    // gets a name or id, which leaves the fingerprint alone to decide; without one it is not
    // paired.
    const std::vector<PairedPhone> paired = {{sample_fingerprint(9).to_string(), "Other", std::nullopt},
                                             {mine.to_string(), "Kitchen", "abc"}};
    FoundPhone phone;
    EXPECT_FALSE(found_phone_is_paired(paired, phone));
    phone.fingerprint = mine;
    EXPECT_TRUE(found_phone_is_paired(paired, phone));
    phone.fingerprint = sample_fingerprint(2);
    EXPECT_FALSE(found_phone_is_paired(paired, phone));
    EXPECT_FALSE(found_phone_is_paired({}, phone));
}

}  // namespace
