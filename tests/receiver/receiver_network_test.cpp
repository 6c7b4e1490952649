// The command-line receiver finding phones by mDNS, in a private network.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "engine/qr_pairing.h"
#include "helpers/mdns_lab.h"
#include "helpers/qr_text.h"
#include "helpers/receiver_process.h"
#include "helpers/temp_dir.h"

namespace fs = std::filesystem;
using glimmerframe::testing::TempDir;
using namespace std::chrono_literals;
using namespace glimmerframe;
using glimmerframe::testing::Receiver;
using glimmerframe::testing::slurp;
using glimmerframe::testkit::Child;
using glimmerframe::testkit::MdnsLab;

namespace {

// GF_SOURCE_DIR must be set before the tests run: getenv gives null without it, and a std::string
// can't be built from null.
std::string fake_phone_script() { return std::string(std::getenv("GF_SOURCE_DIR")) + "/tests/support/fake_phone.py"; }

}  // namespace

// Each test makes its own lab: the process moves into the lab's namespace.
TEST(ReceiverNetworkTest, ListShowsAnnouncedPhonesOrSaysNoneWereFound) {
    auto lab = MdnsLab::create();
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    TempDir home("gf-receiver-net");
    {
        auto start = std::chrono::steady_clock::now();
        Receiver empty(home.path(), {"--list"});
        EXPECT_EQ(empty.wait(15s), 0) << empty.err();
        // With no phone to answer, the search has to last about three seconds before it gives up;
        // a receiver that exits at once would miss slow answers and fail here.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
        EXPECT_EQ(empty.out(), "No phones found. Is the Glimmer Frame app open and on the same Wi-Fi?\n");
    }
    auto phone = Child::spawn((*lab)->in_peer({"/usr/bin/python3", fake_phone_script(), "--host", MdnsLab::kPeerV4,
                                               "--connections", "0", "--announce", "Kitchen Phone"}));
    ASSERT_TRUE(phone.ok()) << phone.error().to_string();
    // No port is passed to the phone; it is read from the phone's output, so this line must have
    // been printed before output() is parsed.
    ASSERT_TRUE((*phone)->wait_for_line("listening", 10s)) << (*phone)->output();
    const std::string line = (*phone)->output();
    // stoi stops at the first character after the digits, so whatever follows the port does no
    // harm.
    const int port = std::stoi(line.substr(line.find("port=") + 5));

    Receiver list(home.path(), {"--list"});
    EXPECT_EQ(list.wait(15s), 0) << list.err();
    EXPECT_EQ(list.out(), "Kitchen Phone  " + std::string(MdnsLab::kPeerV4) + ":" + std::to_string(port) +
                              "  (not paired: run with --pair)\n");
}

TEST(ReceiverNetworkTest, PairAloneShowsACodeThatTheAnsweringPhoneProves) {
    auto lab = MdnsLab::create();
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    TempDir home("gf-receiver-net");
    Receiver r(home.path(), {"--pair", "--output", "null", "--no-mic", "--size", "320x240"});
    // The code has to be on stdout before out() is read, and this stderr line is the sign the test
    // waits for.
    ASSERT_TRUE(r.wait_for_err("waiting for a phone to scan the code (valid for 5 minutes)", 15s)) << r.err();
    const std::string out = r.out();
    const std::string intro = "Scan this with the Glimmer Frame app on your phone (Settings > Pair with a computer):\n\n";
    ASSERT_NE(out.find(intro), std::string::npos) << out;
    std::string drawing = out.substr(out.find(intro) + intro.size());

    // The phone scans the code: the link holds the one-time secret.
    std::string link = glimmerframe::testing::scan_qr_drawing(drawing);
    std::smatch m;
    // Unpadded base64url packs 6 bits into a character: 43 characters hold a 32-byte fingerprint
    // and 22 hold a 16-byte secret.
    ASSERT_TRUE(std::regex_match(link, m, std::regex(R"(glimmerframe://pair\?v=2&fp=([A-Za-z0-9_-]{43})&s=([A-Za-z0-9_-]{22})&n=.+)")))
        << link;
    std::string secret_text = m[2];
    auto secret = base64url_decode(secret_text);
    ASSERT_TRUE(secret.ok());
    QrSecret secret_bytes{};
    std::copy(secret->begin(), secret->end(), secret_bytes.begin());

    // The phone can start only now, since both the secret it is given and the id it announces come
    // from the scanned link. The receiver got no --host, so it has to find the phone by this
    // announcement.
    auto phone = Child::spawn((*lab)->in_peer({"/usr/bin/python3", fake_phone_script(), "--host", MdnsLab::kPeerV4,
                                               "--connections", "0", "--secret", secret_text, "--announce",
                                               "Pocket Phone", "--announce-pair", qr_pairing_id(secret_bytes)}));
    ASSERT_TRUE(phone.ok()) << phone.error().to_string();
    ASSERT_TRUE((*phone)->wait_for_line("listening", 10s)) << (*phone)->output();
    const std::string line = (*phone)->output();
    std::string fingerprint = line.substr(line.find("fingerprint=") + 12);
    fingerprint = fingerprint.substr(0, fingerprint.find('\n'));

    // The name logged here is not the announced "Pocket Phone", so a line with the announced name
    // can't satisfy this wait.
    ASSERT_TRUE(r.wait_for_err("connected to Fake Phone", 20s)) << r.err();
    std::string stored = slurp(home.path() / "config" / "glimmerframe" / "paired-phones.json");
    EXPECT_NE(stored.find(fingerprint), std::string::npos) << stored;
}
