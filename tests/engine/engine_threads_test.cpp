// The engine's three threads end to end: the real mDNS browser in a private
// network, the fake phone announced in the peer namespace (or dialled by
// address), real sessions and a real preview-only output pipeline.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <csignal>
#include <thread>

#include "base/base64.h"
#include "engine/commands.h"
#include "engine/discovery_thread.h"
#include "engine/engine_state.h"
#include "engine/forget_phone.h"
#include "engine/status.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/log_capture.h"
#include "helpers/mdns_lab.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "media/output_pipeline.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::MdnsLab;
using testing::wait_until;

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

bool listed(const EngineStatus& s, const std::string& name) {
    return std::any_of(s.phones.begin(), s.phones.end(), [&](const FoundPhone& p) { return p.name == name; });
}

std::vector<std::string> visible_names(const PhoneBrowser& browser, Clock::time_point now) {
    std::vector<std::string> names;
    for (const FoundPhone& p : visible_phones(browser, now)) names.push_back(p.name);
    return names;
}

// Phones re-checked at t0, after what the browser saw since: A answered the
// verify, B has not yet, C came back at another address, D was removed.
TEST(UnreachablePhones, HiddenForTheRecheckAndUntilTheVerifyHasSpoken) {
    // Times are handed in and not read from the clock, so the recheck and the grace period pass
    // without a sleep.
    const Clock::time_point t0 = Clock::now();
    PhoneBrowser browser;
    UnreachablePhones unreachable;
    for (uint8_t i = 0; i < 4; ++i) {
        const std::string name(1, static_cast<char>('A' + i));
        const auto address = SocketAddress::v4({10, 0, 0, static_cast<uint8_t>(i + 1)}, 7310);
        browser.phones[name + "." + kPhoneServiceType] = FoundPhone{.name = name, .address = address};
        browser.hidden_until[name + "." + kPhoneServiceType] = t0 + kRecheckTime;
        unreachable[name + "." + kPhoneServiceType] = UnreachablePhone{address, t0 + kRecheckTime};
    }
    auto full = [](const char* name) { return std::string(name) + "." + kPhoneServiceType; };
    browser.hidden_until.erase(full("A"));
    browser.hidden_until.erase(full("C"));
    browser.phones[full("C")].address = SocketAddress::v4({10, 0, 0, 9}, 7310);
    browser.hidden_until.erase(full("D"));
    browser.phones.erase(full("D"));

    hold_back_unreachable(browser, unreachable, t0 + 100ms);
    EXPECT_EQ(visible_names(browser, t0 + 100ms), std::vector<std::string>{"C"});
    EXPECT_EQ(unreachable.size(), 2u);

    const auto after_recheck = t0 + kRecheckTime + 100ms;
    // The browser's own hiding of B has run out by now, so it is the record that keeps B off the
    // list until kVerifyGrace has passed too.
    hold_back_unreachable(browser, unreachable, after_recheck);
    EXPECT_EQ(visible_names(browser, after_recheck), (std::vector<std::string>{"A", "C"}));

    const auto after_grace = t0 + kRecheckTime + kVerifyGrace + 100ms;
    // With the grace over, B is shown although nothing was heard of it, and the last record goes.
    hold_back_unreachable(browser, unreachable, after_grace);
    EXPECT_EQ(visible_names(browser, after_grace), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_TRUE(unreachable.empty());
}

// Tests create a phone, pair it where no code question is wanted, and then call start, which
// builds the records in h_ and runs the three bodies on them. From there they steer with commands
// and watch through status(), the phone's own events and the log.
class EngineThreadsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override {
        auto lab = MdnsLab::create();  // before any engine thread starts
        ASSERT_TRUE(lab.ok()) << lab.error().to_string();
        lab_ = std::move(*lab);
        setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        auto identity = load_identity();
        ASSERT_TRUE(identity.ok()) << identity.error().to_string();
        identity_ = *identity;
    }
    void TearDown() override {
        // The threads go first: they work on the members and may read the environment that the
        // next line changes.
        threads_.stop();
        unsetenv("XDG_CONFIG_HOME");
    }

    // The fake phone in the peer, announced under `name`.
    std::unique_ptr<testing::FakePhone> announced_phone(const std::string& name, std::string scenario,
                                                        std::vector<std::string> extra = {}, std::string secret = {}) {
        testing::FakePhoneOptions o;
        o.connections = 0;
        o.scenario = std::move(scenario);
        o.secret = std::move(secret);
        o.launcher = lab_->in_peer({});
        o.extra_args = {"--host", MdnsLab::kPeerV4, "--announce", name};
        o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
        return std::make_unique<testing::FakePhone>(o);
    }

    // Stores the fingerprint directly, so that the connect goes through without the code question.
    void pair(const testing::FakePhone& phone, const std::string& name) {
        auto fp = parse_fingerprint(phone.fingerprint());
        ASSERT_TRUE(fp.ok());
        ASSERT_TRUE(add_paired_phone(*identity_->paired_phones, *fp, name, std::nullopt).ok());
    }

    // The engine's records, without threads.
    void make_handle(Target target) {
        Settings settings = default_settings();
        settings.width = 320;
        settings.height = 240;
        settings.fps = 15;
        // No such file, so the virtual camera reports NotLoaded and the pipeline runs for the
        // preview.
        settings.device = (dir_.path() / "no-video-device").string();
        h_ = assemble_engine_handle(settings, std::string("no microphone"), identity_);
        h_.state->with([&](EngineState& s) { s.target = std::move(target); });
    }

    void start(Target target) {
        make_handle(std::move(target));
        EngineThreads bodies = threads_.threads();
        // Body and handle are captured by value, because bodies ends with this method while the
        // threads run on.
        for (auto* body : {&bodies.discovery, &bodies.session_manager, &bodies.watchdog})
            spawn_engine_thread([b = *body, copy = h_] { b(copy); });
    }

    EngineStatus status() { return engine_status(h_); }

    // Reads the fields from one snapshot per check, so hello, address and port belong to the same
    // session; the port tells the fake phones apart.
    bool live_with_port(int port, std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                auto s = status();
                return s.phone && s.phone->hello && s.phone->address && s.phone->address->port() == port;
            },
            limit);
    }

    std::string video_scenario() const {
        return R"([{"do":"greet"},{"do":"video","file":")" + testing::video_fixture("block-320x240.h264") +
               R"(","fps":15,"loop":true}])";
    }

    // Members are destroyed from the bottom up, so the folder outlives the handle, the threads and
    // the lab.
    testing::TempDir dir_{"gf-engine-threads"};
    std::unique_ptr<MdnsLab> lab_;
    std::shared_ptr<const Identity> identity_;
    testing::StoppableEngineThreads threads_;
    EngineHandle h_;
};

// The target is a bare search, so the connect shows that the paired phone is picked from the
// announced ones without being named.
TEST_F(EngineThreadsTest, SearchConnectsToTheAnnouncedPairedPhone) {
    auto phone = announced_phone("Fake Phone", video_scenario());
    pair(*phone, "Fake Phone");
    start(Target::search());

    ASSERT_TRUE(wait_until([&] { return listed(status(), "Fake Phone"); }, 5000ms)) << "never listed";
    const auto first_listed = Clock::now();
    ASSERT_TRUE(live_with_port(phone->port(), 5000ms));
    EXPECT_LT(ms(Clock::now() - first_listed), 3000);

    // Figures and counters of the live session reach the status.
    ASSERT_TRUE(wait_until(
        [&] {
            // These values arrive at different moments after the hello, so the wait asks for one
            // snapshot that holds them together.
            auto s = status();
            return s.phone && s.phone->frames_decoded > 0 && s.phone->video_bytes > 0 && s.phone->round_trip_ms &&
                   s.phone->state && s.phone->stream_format;
        },
        8000ms));
    EngineStatus s = status();
    EXPECT_EQ(s.phone->hello->name, "Fake Phone");
    EXPECT_FALSE(s.phone->capabilities.cameras.empty());
    // Keeps the name while the session is live; a disconnect clears it.
    EXPECT_EQ(s.connecting_to, "Fake Phone");
    EXPECT_EQ(s.last_error, std::nullopt);
    EXPECT_EQ(s.target, Target::search());
    EXPECT_EQ(s.camera_status, VirtualCameraStatus{VirtualCameraStatus::NotLoaded{
                                   (dir_.path() / "no-video-device").string() +
                                   " does not exist; the virtual camera isn't loaded"}});
    EXPECT_EQ(s.settings.last_phone, "Fake Phone");
    EXPECT_EQ(s.settings.last_phone_id, "fake-phone-1");  // the Hello's id
}

// The scenario gives the first connection a greeting, one second and a drop, and the second one a
// greeting alone. A lost live link is followed by a short pause and a new dial, while a failed
// connect would hide the phone and set last_error.
TEST_F(EngineThreadsTest, PhoneDroppingALiveLinkIsRedialledWithoutBeingCalledUnreachable) {
    testing::LogCapture log;
    auto phone = announced_phone(
        "Fake Phone", R"({"connections":[[{"do":"greet"},{"do":"sleep","seconds":1},{"do":"drop"}],[{"do":"greet"}]]})");
    pair(*phone, "Fake Phone");
    start(Target::phone("Fake Phone"));

    ASSERT_TRUE(wait_until([&] { return phone->events("accepted").size() >= 2; }, 10000ms));
    ASSERT_TRUE(live_with_port(phone->port(), 5000ms));
    auto dropped = phone->events("dropped");
    auto accepted = phone->events("accepted");
    ASSERT_EQ(dropped.size(), 1u);
    // Both times come from the phone's own events, so the polling of this test doesn't blur the
    // gap.
    const double gap = accepted[1]["t"].get<double>() - dropped[0]["t"].get<double>();
    EXPECT_GT(gap, 0.7);  // the 800 ms pause
    EXPECT_LT(gap, 2.5);  // not hidden for 3 s
    EXPECT_TRUE(log.contains("disconnected from Fake Phone: phone disconnected"));
    EXPECT_FALSE(log.contains("Couldn't reach"));
    EngineStatus s = status();
    EXPECT_EQ(s.last_error, std::nullopt);
    EXPECT_TRUE(listed(s, "Fake Phone"));
    EXPECT_EQ(s.target, Target::phone("Fake Phone"));
}

// The test announces port 47825 but starts nothing that listens there, so the dial is refused. The
// fingerprint of nines isn't paired.
TEST_F(EngineThreadsTest, RefusingPhoneIsReportedAndHiddenForThreeSeconds) {
    Fingerprint unpaired;
    unpaired.bytes.fill(9);
    auto ghost = lab_->zeroconf_publish({"--name", "Ghost", "--port", "47825", "--address", MdnsLab::kPeerV4, "--txt",
                                         "v=2", "--txt", "fp=" + unpaired.to_string()});
    ASSERT_TRUE(ghost.ok()) << ghost.error().to_string();
    start(Target::phone("Ghost"));

    const std::string unreachable =
        "Couldn't reach Ghost. Make sure Glimmer Frame is open on the phone and both are on the same Wi-Fi.";
    ASSERT_TRUE(wait_until([&] { return status().last_error == unreachable; }, 8000ms));
    const auto failed_at = Clock::now();
    EXPECT_FALSE(listed(status(), "Ghost"));
    EXPECT_EQ(status().pairing, PairingStatus{});  // its code question ended with the session
    // Keeps the manager from dialling Ghost again on its return, which would hide it a second time
    // and spoil the measurement.
    post_engine_command(*h_.state, *h_.link, Target::disconnected());

    ASSERT_TRUE(wait_until([&] { return listed(status(), "Ghost"); }, 6000ms));
    // Measured from the poll that saw the error, hence the half second of slack below 3 s; the
    // larger margin above leaves time for the listing to return.
    const auto hidden = ms(Clock::now() - failed_at);
    EXPECT_GT(hidden, 2500);
    EXPECT_LT(hidden, 4500);
}

// The target stays on Gone for the whole watch, so a phone that came back to the list would be
// dialled again; the log count at the end rules that out.
TEST_F(EngineThreadsTest, PhoneGoneWithoutAGoodbyeLeavesTheListAndIsNotDialledAgain) {
    Fingerprint unpaired;
    unpaired.bytes.fill(5);
    auto gone = lab_->zeroconf_publish({"--name", "Gone", "--port", "47827", "--address", MdnsLab::kPeerV4, "--txt",
                                        "v=2", "--txt", "fp=" + unpaired.to_string()});
    ASSERT_TRUE(gone.ok()) << gone.error().to_string();
    start(Target::disconnected());
    ASSERT_TRUE(wait_until([&] { return listed(status(), "Gone"); }, 5000ms)) << "never listed";

    (*gone)->stop(SIGKILL);  // switched off: its records stay in the cache
    testing::LogCapture log;
    post_engine_command(*h_.state, *h_.link, Target::phone("Gone"));
    ASSERT_TRUE(wait_until([&] { return status().last_error.has_value(); }, 8000ms));
    EXPECT_TRUE(status().last_error->starts_with("Couldn't reach Gone.")) << *status().last_error;

    // The daemon's verify gets no answer: the phone leaves for good.
    bool listed_again = false;
    // Samples every 50 ms, about 160 times in 8 s, and keeps a single sighting, so a short return
    // to the list fails the test too.
    for (const auto failed = Clock::now(); Clock::now() - failed < 8s;) {
        listed_again = listed_again || listed(status(), "Gone");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(listed_again);
    EXPECT_EQ(log.count("connecting to Gone at"), 1u);
}

// No command names the scanner and no pairing is stored for it: it announces the id derived from
// the QR secret and holds the secret itself, and that is enough to take over.
TEST_F(EngineThreadsTest, QrPairingAnswererTakesOverTheLiveSession) {
    auto first = announced_phone("Fake Phone", video_scenario());
    pair(*first, "Fake Phone");
    start(Target::search());
    ASSERT_TRUE(live_with_port(first->port(), 8000ms));

    start_qr_pairing(h_);
    // Read under the state's lock straight after start_qr_pairing, which sets the pairing before
    // it returns; std::get would throw otherwise.
    const QrSecret secret = h_.state->with([](EngineState& s) { return std::get<QrPairing>(s.pairing.value).secret; });
    auto scanner = announced_phone("Scanner", R"([{"do":"pair"},{"do":"greet"}])",
                                   {"--announce-id", "scanner", "--announce-pair", qr_pairing_id(secret)},
                                   base64url_encode(secret));

    ASSERT_TRUE(live_with_port(scanner->port(), 10000ms));
    EngineStatus s = status();
    EXPECT_EQ(s.pairing, PairingStatus{});
    EXPECT_TRUE(std::any_of(s.paired.begin(), s.paired.end(),
                            [&](const PairedPhone& p) { return p.fingerprint == scanner->fingerprint(); }));
    EXPECT_FALSE(first->events("closed").empty());
}

// Publishes a second service with the live phone's port and the pairing id. Taking it for a new
// phone would close the running session and dial the same place again, so the test wants no close
// and a single accept.
TEST_F(EngineThreadsTest, QrPairingAnsweredAtTheLiveSessionsAddressLeavesItRunning) {
    auto phone = announced_phone("Fake Phone", R"([{"do":"greet"}])");
    pair(*phone, "Fake Phone");
    start(Target::search());
    ASSERT_TRUE(live_with_port(phone->port(), 8000ms));

    start_qr_pairing(h_);
    const QrSecret secret = h_.state->with([](EngineState& s) { return std::get<QrPairing>(s.pairing.value).secret; });
    // The live phone, at the same address and port, now answers the pairing.
    auto answer = lab_->zeroconf_publish({"--name", "Fake Phone QR", "--port", std::to_string(phone->port()),
                                          "--address", MdnsLab::kPeerV4, "--txt", "v=2", "--txt",
                                          "pair=" + qr_pairing_id(secret)});
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    // Listed in the same cycle that looks for the answer; a few more go by.
    ASSERT_TRUE(wait_until([&] { return listed(status(), "Fake Phone QR"); }, 5000ms));
    std::this_thread::sleep_for(1500ms);

    EXPECT_TRUE(phone->events("closed").empty());
    EXPECT_EQ(phone->events("accepted").size(), 1u);
    EXPECT_TRUE(live_with_port(phone->port(), 0ms));
}

// A command made while a connect is under way: the phone delays its
// encrypted handshake, or the computer waits for the user's answer to the
// code question.
enum class ConnectPhase { DelayedHandshake, CodeQuestion };
// Two of them change the target; Rebuild leaves it and asks for a new output, so the phone is
// dialled again afterwards.
enum class ConnectCommand { Disconnect, OtherPhone, Rebuild };

struct OvertakenConnectRow {
    const char* name;
    ConnectPhase phase;
    ConnectCommand command;
};

class OvertakenConnectTest : public EngineThreadsTest, public ::testing::WithParamInterface<OvertakenConnectRow> {};

// Brings the connect into the wanted phase, issues the command, and checks first that connection 1
// closed without a hello, then what the command promised. No step answers the code question.
TEST_P(OvertakenConnectTest, TheConnectEndsAndTheCommandHolds) {
    const auto row = GetParam();
    const bool code = row.phase == ConnectPhase::CodeQuestion;
    testing::FakePhoneOptions o;
    o.connections = 0;
    o.scenario = code ? R"([{"do":"pair"},{"do":"greet"}])" : R"([{"do":"greet"}])";
    // Three seconds leave the command time to arrive between the accepted connection and the end
    // of the handshake.
    if (!code) o.extra_args = {"--handshake-delay", "3"};
    testing::FakePhone slow(o);
    if (!code) pair(slow, "Slow Phone");
    testing::FakePhone other({.scenario = R"([{"do":"greet"}])", .connections = 0});
    pair(other, "Other Phone");
    const auto address = [](const testing::FakePhone& p) {
        return SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(p.port()));
    };
    start(Target::address(address(slow)));

    if (code) {
        ASSERT_TRUE(wait_until(
            [&] {
                // Held in a variable because asked points into it. Waiting for phone_accepted
                // means that the computer's answer alone is outstanding when the command comes.
                const EngineStatus now = status();
                auto* asked = std::get_if<PairingStatus::Code>(&now.pairing.value);
                return asked && asked->prompt.phone_accepted;
            },
            10000ms));
    } else {
        ASSERT_TRUE(slow.wait_for("accepted", std::nullopt, 10000ms));
    }
    auto built = h_.output->get();
    ASSERT_TRUE(built);
    switch (row.command) {
        case ConnectCommand::Disconnect:
            post_engine_command(*h_.state, *h_.link, Target::disconnected());
            break;
        case ConnectCommand::OtherPhone:
            post_engine_command(*h_.state, *h_.link, Target::address(address(other)));
            break;
        case ConnectCommand::Rebuild: {
            Settings changed = status().settings;
            // Going from 15 to 10 fps is what sets off the rebuild, and the new value later
            // identifies the new output.
            changed.fps = 10;
            (void)apply_settings(h_, changed);
            break;
        }
    }

    // The first connection ends without ever going live.
    auto first_closed = [&] {
        auto closed = slow.events("closed");
        return std::any_of(closed.begin(), closed.end(), [](const nlohmann::json& e) { return e["conn"] == 1; });
    };
    ASSERT_TRUE(wait_until(first_closed, 10000ms)) << "the connect went on";
    // Limited to connection 1, since after a rebuild a later connection to the same phone is meant
    // to go live.
    for (const auto& hello : slow.received(1)) EXPECT_NE(hello["conn"], 1) << "the first connection went live";

    switch (row.command) {
        case ConnectCommand::Disconnect:
            ASSERT_TRUE(wait_until([&] { return !status().connecting_to; }, 5000ms));
            EXPECT_EQ(status().target, Target::disconnected());
            EXPECT_FALSE(status().phone);
            break;
        case ConnectCommand::OtherPhone:
            EXPECT_TRUE(live_with_port(other.port(), 10000ms));
            break;
        case ConnectCommand::Rebuild:
            ASSERT_TRUE(wait_until([&] { return h_.output->get() && h_.output->get()->fps == 10; }, 10000ms));
            EXPECT_NE(h_.output->get(), built);
            EXPECT_FALSE(h_.state->with([](EngineState& s) { return s.restart_output; }));
            // Dialled again with the new output.
            if (!code) {
                // The redial meets the 3 s handshake delay again, hence the longer limit. In the
                // code phase it would stop at a new question that nobody answers.
                EXPECT_TRUE(live_with_port(slow.port(), 15000ms));
            }
            break;
    }
    EngineStatus s = status();
    // Being overtaken by a command doesn't count as a failed connect.
    EXPECT_EQ(s.last_error, std::nullopt);
    // The check is kept to Disconnect because a rebuild dials again and may have a new question
    // open by now.
    if (row.command == ConnectCommand::Disconnect) {
        EXPECT_EQ(s.pairing, PairingStatus{});
    }
    if (code) {
        // The phone had accepted, but without the computer's answer nothing may be stored.
        EXPECT_FALSE(std::any_of(s.paired.begin(), s.paired.end(),
                                 [&](const PairedPhone& p) { return p.fingerprint == slow.fingerprint(); }));
    }
}

// Both phases with the three commands. The name becomes the test's suffix, so it must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, OvertakenConnectTest,
    ::testing::Values(
        OvertakenConnectRow{"DisconnectDuringHandshake", ConnectPhase::DelayedHandshake, ConnectCommand::Disconnect},
        OvertakenConnectRow{"OtherPhoneDuringHandshake", ConnectPhase::DelayedHandshake, ConnectCommand::OtherPhone},
        OvertakenConnectRow{"RebuildDuringHandshake", ConnectPhase::DelayedHandshake, ConnectCommand::Rebuild},
        OvertakenConnectRow{"DisconnectDuringCodeQuestion", ConnectPhase::CodeQuestion, ConnectCommand::Disconnect},
        OvertakenConnectRow{"OtherPhoneDuringCodeQuestion", ConnectPhase::CodeQuestion, ConnectCommand::OtherPhone},
        OvertakenConnectRow{"RebuildDuringCodeQuestion", ConnectPhase::CodeQuestion, ConnectCommand::Rebuild}),
    [](const ::testing::TestParamInfo<OvertakenConnectRow>& info) { return std::string(info.param.name); });

// Counterpart to the search test: a phone dialled by address leaves last_phone empty.
TEST_F(EngineThreadsTest, AddressPhoneIsNotRememberedAndARestartRebuildsTheOutput) {
    testing::FakePhone phone({.scenario = R"([{"do":"greet"}])", .connections = 0});
    pair(phone, "Fake Phone");
    const auto address = SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone.port()));
    start(Target::address(address));
    ASSERT_TRUE(live_with_port(phone.port(), 8000ms));
    auto first_output = h_.output->get();
    ASSERT_TRUE(first_output);

    Settings changed = status().settings;
    changed.fps = 10;
    (void)apply_settings(h_, changed);
    // The second accept shows that the restart ended the first session; waiting for it keeps the
    // next check from matching the old one.
    ASSERT_TRUE(wait_until([&] { return phone.events("accepted").size() >= 2; }, 8000ms));
    ASSERT_TRUE(live_with_port(phone.port(), 5000ms));
    auto second_output = h_.output->get();
    ASSERT_TRUE(second_output);
    EXPECT_NE(second_output, first_output);
    EXPECT_EQ(second_output->fps, 10u);

    EngineStatus s = status();
    EXPECT_EQ(s.settings.last_phone, std::nullopt);
    EXPECT_EQ(s.settings.last_phone_id, std::nullopt);
    EXPECT_EQ(s.last_error, std::nullopt);
}

TEST_F(EngineThreadsTest, ForgettingEndsOnlyThatPhonesSession) {
    testing::FakePhone phone({.scenario = R"([{"do":"greet"}])", .connections = 0});
    pair(phone, "Fake Phone");
    start(Target::address(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone.port()))));
    ASSERT_TRUE(live_with_port(phone.port(), 8000ms));

    Fingerprint other;
    other.bytes.fill(7);
    // An unpaired fingerprint: the call returns false and the live session must go on. The half
    // second after it gives a wrongly sent end time to show.
    EXPECT_FALSE(forget_paired_phone(h_, other));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(phone.events("closed").empty());
    EXPECT_TRUE(status().phone);

    auto fp = parse_fingerprint(phone.fingerprint());
    ASSERT_TRUE(fp.ok());
    EXPECT_TRUE(forget_paired_phone(h_, *fp));
    ASSERT_TRUE(wait_until([&] { return !status().phone; }, 3000ms));
    EngineStatus s = status();
    // The address target goes with the phone, and the engine falls back to searching.
    EXPECT_EQ(s.target, Target::search());
    EXPECT_TRUE(s.paired.empty());
}

TEST_F(EngineThreadsTest, DiscoveryStartsAStoppedBrowserAgainAfterTwoSeconds) {
    auto announcer = lab_->zeroconf_publish(
        {"--name", "Pixel Test", "--port", "47826", "--address", MdnsLab::kPeerV4, "--txt", "v=2"});
    ASSERT_TRUE(announcer.ok()) << announcer.error().to_string();
    make_handle(Target::disconnected());
    // Stepped on the test's own thread with no engine threads beside it, which lets the test reach
    // into the browser and shut down its daemon.
    DiscoveryLoop loop(h_);
    // Steps before it looks, so done() sees the result of the latest step; returns false once the
    // limit is over.
    auto step_until = [&](const std::function<bool()>& done, Clock::duration limit) {
        for (const auto start = Clock::now(); Clock::now() - start < limit;) {
            loop.step();
            if (done()) return true;
        }
        return false;
    };
    ASSERT_TRUE(step_until([&] { return listed(status(), "Pixel Test"); }, 5s));

    testing::LogCapture log;
    ASSERT_TRUE(loop.browser());
    loop.browser()->daemon->shutdown();
    const auto stopped = Clock::now();
    ASSERT_TRUE(step_until([&] { return log.contains("; starting it again"); }, 5s));
    EXPECT_TRUE(log.contains("phone discovery stopped: "));
    EXPECT_GE(ms(Clock::now() - stopped), 2000);  // the wait before a new browser
    // At the moment of the message the old browser and its finds are gone, so phones aren't
    // offered from a dead search.
    EXPECT_TRUE(status().phones.empty());
    EXPECT_FALSE(loop.browser());

    ASSERT_TRUE(step_until([&] { return listed(status(), "Pixel Test"); }, 5s)) << "not found by the new browser";
}

}  // namespace
}  // namespace glimmerframe
