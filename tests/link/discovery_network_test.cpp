// The phone browser against real mDNS responders (avahi and python3-zeroconf)
// in a private network the test makes.
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "link/discovery.h"
#include "helpers/mdns_lab.h"

using namespace glimmerframe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::Child;
using testkit::MdnsLab;

namespace {

// Drives the phone browser with real mDNS traffic: each test creates a lab network, then starts
// the browser's daemon, and has a phone announced except where silence is wanted. Events take
// effect while browse_phones runs, so browse_until calls it in short windows and checks a
// condition after each. A phone can be hidden by recheck_phones_at and yet still be listed in
// phones, which is why the tests look at both that map and visible_phones. The fixture's tests run
// once for each responder.
long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The bytes count down from 200 to 169, all different, so a lost or swapped byte would change the
// value.
Fingerprint sample_fingerprint() {
    Fingerprint f;
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(200 - i);
    return f;
}

// Browses in short windows until `done` holds; returns the time it took.
std::optional<Clock::duration> browse_until(PhoneBrowser& browser, Clock::duration limit,
                                            const std::function<bool()>& done) {
    // At least one window runs before the condition is looked at, and the time returned can be up
    // to about one 50 ms window too long. Both a timeout and a browse error give nullopt, but the
    // error also records a failure.
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        auto st = browse_phones(browser, 50ms);
        if (!st.ok()) {
            ADD_FAILURE() << st.error().to_string();
            return std::nullopt;
        }
        if (done()) return Clock::now() - start;
    }
    return std::nullopt;
}

enum class Responder { Avahi, Zeroconf };
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// enum.
void PrintTo(Responder r, std::ostream* os) { *os << (r == Responder::Avahi ? "avahi" : "zeroconf"); }

class PhoneDiscoveryNetwork : public ::testing::TestWithParam<Responder> {
protected:
    // A fatal failure here makes googletest skip the test body, so the tests can use lab_ and
    // browser_ without checking them.
    void SetUp() override {
        auto lab = MdnsLab::create();
        ASSERT_TRUE(lab.ok()) << lab.error().to_string();
        lab_ = std::move(*lab);
        if (GetParam() == Responder::Avahi) {
            auto st = lab_->start_avahi();
            ASSERT_TRUE(st.ok()) << st.error().to_string();
        }
        auto browser = start_mdns_daemon();
        ASSERT_TRUE(browser.ok()) << browser.error().to_string();
        browser_ = std::move(*browser);
    }

    // Announces "Pixel Test" with id=abc v=2 fp=<valid> on port 47823.
    void announce() {
        const std::string fp = "fp=" + sample_fingerprint().to_string();
        // Avahi has a daemon that answers and a separate client that publishes; with zeroconf one
        // process does both. publisher_ therefore holds a different kind of process in each case,
        // and responder() picks the one that answers.
        auto child = GetParam() == Responder::Avahi
                         ? lab_->avahi_publish("Pixel Test", 47823, {"id=abc", "v=2", fp})
                         : lab_->zeroconf_publish({"--name", "Pixel Test", "--port", "47823", "--address",
                                                   MdnsLab::kPeerV4, "--txt", "id=abc", "--txt", "v=2", "--txt", fp});
        ASSERT_TRUE(child.ok()) << child.error().to_string();
        publisher_ = std::move(*child);
    }
    // The process that answers for the phone.
    Child* responder() { return GetParam() == Responder::Avahi ? lab_->avahi() : publisher_.get(); }

    std::vector<FoundPhone> visible() { return visible_phones(browser_); }

    // Members are destroyed in reverse order, so the publisher and the browser go before the lab
    // they run in.
    std::unique_ptr<MdnsLab> lab_;
    PhoneBrowser browser_;
    std::unique_ptr<Child> publisher_;
};

TEST_P(PhoneDiscoveryNetwork, AnnouncedPhoneAppearsAndLeavesWithItsGoodbye) {
    announce();
    auto took = browse_until(browser_, 2s, [&] { return !visible().empty(); });
    ASSERT_TRUE(took) << "not found within 2 s";
    auto phones = visible();
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0].name, "Pixel Test");
    EXPECT_EQ(phones[0].id, "abc");
    EXPECT_EQ(phones[0].version, 2u);
    EXPECT_EQ(phones[0].fingerprint, sample_fingerprint());
    // No pair entry was announced, so the field must be unset rather than an empty string.
    EXPECT_EQ(phones[0].pair, std::nullopt);
    EXPECT_EQ(phones[0].address.to_string(), std::string(MdnsLab::kPeerV4) + ":47823");

    publisher_->stop(SIGTERM);  // withdraws the service with a goodbye
    // The map itself must become empty here; an empty visible list could also mean that the phone
    // is only hidden.
    took = browse_until(browser_, 2s, [&] { return browser_.phones.empty(); });
    EXPECT_TRUE(took) << "still listed 2 s after the goodbye";
}

TEST_P(PhoneDiscoveryNetwork, SilentPhoneIsHiddenByARecheckAndRemovedAfterTheVerify) {
    announce();
    ASSERT_TRUE(browse_until(browser_, 2s, [&] { return !visible().empty(); }));
    const SocketAddress address = visible()[0].address;

    // SIGKILL cannot be handled, so the process has no chance to withdraw the service. With avahi
    // this must hit the daemon, as the daemon would outlive its client and could speak for it.
    responder()->stop(SIGKILL);  // gone without a goodbye
    const auto start = Clock::now();
    recheck_phones_at(browser_, address);
    // The phone is hidden by the call itself, before any browsing, while its entry stays until the
    // daemon reports it removed.
    EXPECT_TRUE(visible().empty());
    EXPECT_EQ(browser_.phones.size(), 1u);
    auto took = browse_until(browser_, 5s, [&] { return browser_.phones.empty(); });
    ASSERT_TRUE(took) << "not removed";
    // Removal is expected about 3 s after the re-check. The clock starts just before that call,
    // and the wider upper limit leaves room for the 50 ms windows and a slow machine.
    EXPECT_GE(ms(Clock::now() - start), 2900);
    EXPECT_LE(ms(Clock::now() - start), 3600);
}

TEST_P(PhoneDiscoveryNetwork, RecheckOfAPhoneThatStillAnswersShowsItAgainAtOnce) {
    announce();
    ASSERT_TRUE(browse_until(browser_, 2s, [&] { return !visible().empty(); }));
    recheck_phones_at(browser_, visible()[0].address);
    // Even a live phone disappears at first, since its answer cannot be seen until the next
    // browse.
    EXPECT_TRUE(visible().empty());
    auto took = browse_until(browser_, 2s, [&] { return !visible().empty(); });
    ASSERT_TRUE(took) << "the answering phone stayed hidden";
    // A re-check hides a phone for 3 s at most, so showing up again within 1.5 s proves that the
    // answer did it and not the end of that time.
    EXPECT_LT(ms(*took), 1500);
}

// The name generator ends each test's name in Avahi or Zeroconf instead of an index.
INSTANTIATE_TEST_SUITE_P(Responders, PhoneDiscoveryNetwork, ::testing::Values(Responder::Avahi, Responder::Zeroconf),
                         [](const auto& info) { return info.param == Responder::Avahi ? "Avahi" : "Zeroconf"; });

TEST(PhoneDiscoveryQuiet, ThreeSecondBrowseFindsNothing) {
    auto lab = MdnsLab::create();
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    auto browser = start_mdns_daemon();
    ASSERT_TRUE(browser.ok()) << browser.error().to_string();
    const auto start = Clock::now();
    auto st = browse_phones(*browser, 3s);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    // With nothing to report, the browse must still use its whole window: between 2850 and 3150 ms
    // passes, neither an early return nor a long overrun.
    EXPECT_NEAR(ms(Clock::now() - start), 3000, 150);
    EXPECT_TRUE(browser->phones.empty());
    EXPECT_TRUE(visible_phones(*browser).empty());
}

TEST(PhoneDiscoveryLinkLocal, Ipv6OnlyPhoneKeepsItsInterfaceAndCanBeDialled) {
    auto lab = MdnsLab::create();
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    auto ll = (*lab)->peer_link_local6();
    ASSERT_TRUE(ll.ok()) << ll.error().to_string();
    // The connect further down needs a listener at port 47824, hence --listen.
    auto child = (*lab)->zeroconf_publish(
        {"--name", "Six", "--port", "47824", "--address", *ll, "--txt", "v=2", "--listen"});
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    // Announced before the browse starts: found through the browser's query.
    auto browser = start_mdns_daemon();
    ASSERT_TRUE(browser.ok()) << browser.error().to_string();
    ASSERT_TRUE(browse_until(*browser, 2s, [&] { return !visible_phones(*browser).empty(); }));

    const SocketAddress address = visible_phones(*browser)[0].address;
    ASSERT_TRUE(address.is_v6()) << address.to_string();
    // The scope is the index of the interface on this side, where the answer arrived, not that of
    // the phone's own interface.
    EXPECT_EQ(address.scope_id(), if_nametoindex(MdnsLab::kLocalIf));
    // The text may end in % and an interface. If it has none, find gives npos and substr keeps the
    // whole text.
    EXPECT_EQ(address.ip_text().substr(0, address.ip_text().find('%')), *ll);

    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The scope travels inside the sockaddr; without it the kernel could not tell which link a
    // link-local address is on.
    EXPECT_EQ(connect(fd, address.sockaddr_ptr(), address.sockaddr_len()), 0) << strerror(errno);
    close(fd);

    // The re-check compares the scope too.
    std::array<uint8_t, 16> bytes{};
    // The raw address is copied out to build the same address and port with no scope given.
    // Re-checking that one must leave the phone visible, and only the full address hides it.
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address.sockaddr_ptr())->sin6_addr, 16);
    recheck_phones_at(*browser, SocketAddress::v6(bytes, address.port()));
    EXPECT_EQ(visible_phones(*browser).size(), 1u);
    recheck_phones_at(*browser, address);
    EXPECT_TRUE(visible_phones(*browser).empty());
}

TEST(PhoneDiscoveryFakePhone, AnnouncesItsFingerprintAndPairingValue) {
    auto lab = MdnsLab::create();
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    auto browser = start_mdns_daemon();
    ASSERT_TRUE(browser.ok()) << browser.error().to_string();
    const std::string script = std::string(std::getenv("GF_SOURCE_DIR")) + "/tests/support/fake_phone.py";
    auto phone = Child::spawn((*lab)->in_peer({"/usr/bin/python3", script, "--host", MdnsLab::kPeerV4, "--connections",
                                               "0", "--announce", "Fake Phone", "--announce-pair", "q1"}));
    ASSERT_TRUE(phone.ok()) << phone.error().to_string();
    // The port and the fingerprint are read from the script's output, so this wait has to come
    // before the parsing.
    ASSERT_TRUE((*phone)->wait_for_line("listening", 10s)) << (*phone)->output();
    const std::string line = (*phone)->output();
    // 5 is the length of "port=", and stoi stops at the first character that is not a digit. In
    // the same way 12 skips "fingerprint=", whose value runs to the end of its line.
    const auto port = std::stoi(line.substr(line.find("port=") + 5));
    const auto fp_at = line.find("fingerprint=") + 12;
    auto fp = parse_fingerprint(line.substr(fp_at, line.find('\n', fp_at) - fp_at));
    ASSERT_TRUE(fp.ok());

    ASSERT_TRUE(browse_until(*browser, 2s, [&] { return !visible_phones(*browser).empty(); }));
    const FoundPhone found = visible_phones(*browser)[0];
    EXPECT_EQ(found.name, "Fake Phone");
    EXPECT_EQ(found.id, "fake-phone");
    EXPECT_EQ(found.version, 2u);
    EXPECT_EQ(found.fingerprint, *fp);
    EXPECT_EQ(found.pair, "q1");
    EXPECT_EQ(found.address.to_string(), std::string(MdnsLab::kPeerV4) + ":" + std::to_string(port));

    (*phone)->stop(SIGTERM);
    EXPECT_TRUE(browse_until(*browser, 2s, [&] { return browser->phones.empty(); }));
}

}  // namespace
