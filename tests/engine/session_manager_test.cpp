// The session manager's choices and outcomes as tables, with the session,
// the output starter and the clock replaced; no network, no pipeline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "engine/engine_state.h"
#include "engine/session_manager.h"
#include "engine/virtual_camera.h"
#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "media/output_pipeline.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fixed time stands in for the clock, so deadlines are compared exactly and no result depends on
// when the test runs.
const Clock::time_point kNow = Clock::time_point{} + 1000h;

// The first byte is the seed itself, so two different seeds can never give equal fingerprints;
// later bytes may wrap past 255 without harm.
Fingerprint fp(uint8_t seed) {
    Fingerprint f;
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(seed + i);
    return f;
}

SocketAddress addr(uint8_t last, uint16_t port = 7310) { return SocketAddress::v4({10, 0, 0, last}, port); }

FoundPhone phone(std::string name, uint8_t last, std::optional<uint8_t> fingerprint_seed, uint32_t version = 2,
                 std::optional<std::string> id = std::nullopt) {
    FoundPhone p;
    p.name = std::move(name);
    p.id = std::move(id);
    p.version = version;
    if (fingerprint_seed) p.fingerprint = fp(*fingerprint_seed);
    p.address = addr(last);
    return p;
}

// Fingerprint seeds 1 and 2 are paired; others are not.
std::shared_ptr<PairedPhones> paired_store() {
    auto store = std::make_shared<PairedPhones>(std::nullopt);
    // In memory only: the save fails, the phones stay paired.
    (void)add_paired_phone(*store, fp(1), "Pixel", "p1");
    (void)add_paired_phone(*store, fp(2), "Tablet", "t2");
    return store;
}

// Turns the variant into a word that a table row can hold; the alternative without pairing falls
// through to "none".
std::string mode_name(const PairingMode& m) {
    if (std::holds_alternative<PairingMode::Qr>(m.value)) return "qr";
    if (std::holds_alternative<PairingMode::Code>(m.value)) return "code";
    return "none";
}

// The label is part of the word for a code question, so a row also checks which phone the user is
// asked about.
std::string pairing_name(const PairingState& p) {
    if (std::holds_alternative<QrPairing>(p.value)) return "qr";
    if (auto* c = std::get_if<PairingState::Code>(&p.value)) return "code:" + c->label;
    return "none";
}

// ---------------------------------------------------------------------------
// choose_connection

struct ChoiceRow {
    const char* what;
    Target target;
    std::vector<FoundPhone> phones;
    std::optional<std::string> last_phone;
    std::optional<std::string> last_phone_id;
    // Expected: the dialled address (last byte), its mode, the name.
    std::optional<uint8_t> dialled;
    // The defaults from here on describe a pass that dials nothing and changes nothing, so such a
    // row can end after its phones.
    std::string mode = "none";
    std::string name;
    std::optional<std::string> id;
    std::string pairing_after = "none";
    std::optional<std::string> error_after;
    std::optional<Target> target_after;  // unchanged when absent
};

// Runs one choice per row and checks both the result and what it wrote into the state. A search
// dials paired phones only: in its first row Old is paired but has version 1, Other is unpaired
// and NoFp has no fingerprint, which leaves Pixel. With two candidates a remembered phone must
// decide, and a remembered id rules out any match by name. A phone picked by name may be unpaired,
// which opens a code question.
TEST(ChooseConnectionTest, ByTarget) {
    const ChoiceRow rows[] = {
        {"disconnected dials nothing", Target::disconnected(), {phone("Pixel", 1, 1)}},
        {"search: the one paired phone", Target::search(),
         {phone("Old", 3, 2, 1), phone("Other", 4, 9), phone("Pixel", 1, 1, 2, "p1"), phone("NoFp", 5, std::nullopt)},
         {}, {}, 1, "none", "Pixel", "p1"},
        {"search: two paired, no last phone", Target::search(), {phone("Pixel", 1, 1), phone("Tablet", 2, 2)}},
        {"search: last id wins over the name", Target::search(),
         {phone("Pixel", 1, 1, 2, "p1"), phone("Tablet", 2, 2, 2, "t2")}, "Pixel", "t2", 2, "none", "Tablet", "t2"},
        {"search: unknown last id dials nothing even when the name is online", Target::search(),
         {phone("Pixel", 1, 1, 2, "p1")}, "Pixel", "gone"},
        {"search: by last name", Target::search(), {phone("Pixel", 1, 1), phone("Tablet", 2, 2)}, "Tablet", {}, 2,
         "none", "Tablet"},
        {"search: last name of an unpaired phone", Target::search(), {phone("Pixel", 1, 1), phone("Other", 4, 9)},
         "Other"},
        {"phone: not listed waits quietly", Target::phone("Pixel"), {phone("Tablet", 2, 2)}},
        {"phone: paired", Target::phone("Pixel"), {phone("Pixel", 1, 1, 2, "p1")}, {}, {}, 1, "none", "Pixel", "p1"},
        {"phone: unpaired asks the code", Target::phone("Other"), {phone("Other", 4, 9, 2, "o")}, {}, {}, 4, "code",
         "Other", "o", "code:Other"},
        {"phone: no fingerprint asks the code", Target::phone("Bare"), {phone("Bare", 5, std::nullopt)}, {}, {}, 5,
         "code", "Bare", {}, "code:Bare"},
        {"phone: an impostor with a paired phone's name is passed over", Target::phone("Pixel"),
         {phone("Pixel", 7, 9, 2, "fake"), phone("Pixel", 1, 1, 2, "p1")}, {}, {}, 1, "none", "Pixel", "p1"},
        {"phone: two unpaired of one name, the first", Target::phone("Twin"),
         {phone("Twin", 7, 8, 2, "a"), phone("Twin", 6, 9, 2, "b")}, {}, {}, 7, "code", "Twin", "a", "code:Twin"},
        {"phone: too old", Target::phone("Old"), {phone("Old", 3, 2, 1)}, {}, {}, {}, "none", "", {}, "none",
         "Old has an older Glimmer Frame app that can't connect to this computer. Update the app on the phone.",
         Target::disconnected()},
        {"address asks the code under the address text", Target::address(addr(9, 7311)), {}, {}, {}, 9, "code",
         "10.0.0.9:7311", {}, "code:10.0.0.9:7311"},
    };
    auto store = paired_store();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EngineState state;
        state.target = row.target;
        state.phones = row.phones;
        state.settings.last_phone = row.last_phone;
        state.settings.last_phone_id = row.last_phone_id;
        // The snapshot is taken once the row's state is complete; the choice reads it and writes
        // its effects to the live state beside it.
        PassSnapshot snap = take_pass_snapshot(state);
        auto choice = choose_connection(state, snap, *store, kNow);
        // This must stop the test on a mismatch, since the row's dialled byte is read below
        // whenever a choice was made.
        ASSERT_EQ(choice.has_value(), row.dialled.has_value());
        if (choice) {
            EXPECT_EQ(choice->address, addr(*row.dialled, choice->address.port()));
            EXPECT_EQ(mode_name(choice->mode), row.mode);
            EXPECT_EQ(choice->name, row.name);
            EXPECT_EQ(choice->id, row.id);
            if (auto* code = std::get_if<PairingMode::Code>(&choice->mode.value)) {
                auto* asked = std::get_if<PairingState::Code>(&state.pairing.value);
                ASSERT_TRUE(asked);
                EXPECT_EQ(asked->prompt, code->prompt);  // the window answers the session's own prompt
            }
        }
        EXPECT_EQ(pairing_name(state.pairing), row.pairing_after);
        EXPECT_EQ(state.last_error, row.error_after);
        // Of these rows only the phone with the too old app changes the target, to disconnected;
        // elsewhere a choice leaves the user's wish alone.
        EXPECT_EQ(state.target, row.target_after.value_or(row.target));
    }
}

// The brackets are needed because an IPv6 address has colons of its own: without them, the port
// 7310 would read as one more group.
TEST(ChooseConnectionTest, AddressTextOfIpv6HasBrackets) {
    EngineState state;
    std::array<uint8_t, 16> a{};
    a[0] = 0xfd;
    a[15] = 1;
    state.target = Target::address(SocketAddress::v6(a, 7310));
    auto choice = choose_connection(state, take_pass_snapshot(state), *paired_store(), kNow);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->name, "[fd00::1]:7310");
}

// A disconnected target dials nothing by itself, so a connection in the first row can come only
// from the pairing. The phone that answers has seed 50 and is not paired, which does not matter
// here, as the secret vouches for it.
TEST(ChooseConnectionTest, PendingQrPairingComesBeforeTheTargetUntilItsDeadline) {
    const Fingerprint own = fp(100);
    QrPairing qr = start_qr_pairing(own, "Lab", kNow);
    FoundPhone answering = phone("Scanner", 8, 50, 2, "s");
    // The match is made by this identifier, derived from the pairing's secret, and not by name or
    // fingerprint.
    answering.pair = qr_pairing_id(qr.secret);

    struct Row {
        const char* what;
        Clock::time_point now;
        bool answered;
        // A pairing that was answered stays in the state while its session is set up; one found
        // expired is removed by the choice itself.
        std::string pairing_after;
    } rows[] = {
        {"answered while disconnected", qr.deadline - 1ns, true, "qr"},
        {"expired exactly at the deadline", qr.deadline, false, "none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EngineState state;
        state.target = Target::disconnected();
        state.phones = {phone("Pixel", 1, 1), answering};
        state.pairing.value = qr;
        auto choice = choose_connection(state, take_pass_snapshot(state), *paired_store(), row.now);
        ASSERT_EQ(choice.has_value(), row.answered);
        if (choice) {
            auto* m = std::get_if<PairingMode::Qr>(&choice->mode.value);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->secret, qr.secret);
            EXPECT_EQ(choice->name, "Scanner");
            EXPECT_EQ(choice->id, "s");
            EXPECT_EQ(choice->address, addr(8));
        }
        EXPECT_EQ(pairing_name(state.pairing), row.pairing_after);
    }

    // Expired: the pass goes on with the target.
    EngineState state;
    state.target = Target::phone("Pixel");
    state.phones = {phone("Pixel", 1, 1), answering};
    state.pairing.value = qr;
    auto choice = choose_connection(state, take_pass_snapshot(state), *paired_store(), qr.deadline + 1s);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->name, "Pixel");
    EXPECT_TRUE(state.pairing.is_none());
}

// ---------------------------------------------------------------------------
// Whole passes with a scripted session

// Private configuration folder: remember_last_phone saves settings.json.
class SessionManagerPassTest : public ::testing::Test {
protected:
    // The device is an empty ordinary file. That is enough for a pass to find it present and ask
    // for a V4L2 output, as the scripted starter never opens it.
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        device_ = (dir_.path() / "video10").string();
        testing::spit(device_, "");
    }
    // The variable must not outlive the test, or later code in this process would save settings
    // under a folder that is gone.
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    // Builds an engine without threads, so a test drives each pass by hand. With an identity, the
    // paired phones are those of paired_store and the computer's own fingerprint is fp(100). Its
    // first member is null, which is enough because no scripted session uses it. Without one, the
    // field holds the error text that a pass has to report.
    EngineHandle handle(Settings settings = default_settings(), bool with_identity = true) {
        IdentityField identity = std::string("Glimmer Frame couldn't set up this computer's encryption key: broken");
        if (with_identity) identity = std::make_shared<const Identity>(Identity{nullptr, paired_store(), fp(100)});
        return assemble_engine_handle(std::move(settings), std::string("no microphone"), std::move(identity));
    }

    // A manager whose session runs `session` and whose output start answers
    // from `output_results` (success when it runs out).
    SessionManager manager(const EngineHandle& h,
                           std::function<Status(const SessionContext&)> session = nullptr) {
        // The four seams replace everything slow or outside the process. The lambdas write into
        // the fixture through this, so a manager must not outlive the test that made it.
        SessionManagerSeams seams;
        seams.run_session = [this, h, session](const SocketAddress& a, SessionMediaParts media,
                                               const SessionContext& ctx, LinkSlot&) -> Status {
            Call call;
            call.address = a;
            call.output = std::move(media.output);
            call.name = ctx.name;
            call.id = ctx.id;
            call.mode = mode_name(ctx.pairing);
            call.has_on_hello = static_cast<bool>(ctx.on_hello);
            // The state is noted before the script runs, so a call shows what the user would see
            // at the moment the session begins. The lock is released again first, because scripts
            // take it themselves.
            h.state->with([&](EngineState& s) {
                call.connecting_to = s.connecting_to;
                call.last_error = s.last_error;
            });
            calls.push_back(call);
            // Without a script the session ends as a dropped link that never went live, which a
            // pass treats as an unreachable phone.
            return session ? session(ctx) : Error::message("phone disconnected", ErrorKind::LinkEnded);
        };
        seams.start_output = [this](const OutputTarget& t, const Settings&) -> Result<std::shared_ptr<OutputPipeline>> {
            // The wish is noted before the result is decided, so failed starts are listed as well
            // and a fallback shows as two entries.
            starts.push_back(t.kind == OutputTarget::Kind::V4l2 ? "v4l2:" + t.device : "null");
            if (!output_results.empty()) {
                // The results are used up in order, one per start. The entry is copied before it
                // is erased, and one that holds no error lets that start succeed.
                auto r = output_results.front();
                output_results.erase(output_results.begin());
                if (r) return *r;
            }
            return std::make_shared<OutputPipeline>();
        };
        // Waits are only written down, so a pass returns at once and a test can check how long it
        // would have paused.
        seams.sleep = [this](Clock::duration d) { sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d)); };
        seams.now = [] { return kNow; };
        return SessionManager(h, seams);
    }

    struct Call {
        SocketAddress address;
        std::shared_ptr<OutputPipeline> output;
        std::string name;
        std::optional<std::string> id;
        std::string mode;
        // Tells whether the session was given a callback for the phone's Hello, the one through
        // which the last phone is remembered.
        bool has_on_hello = false;
        std::optional<std::string> connecting_to;
        std::optional<std::string> last_error;
    };
    std::vector<Call> calls;
    std::vector<std::string> starts;
    // Used up from the front; once the list is empty, further starts succeed.
    std::vector<std::optional<Error>> output_results;  // an error fails that start
    std::vector<std::chrono::milliseconds> sleeps;

    testing::TempDir dir_{"gf-session-manager"};
    std::string device_;
};

// One way for a session to end, and the state expected afterwards. The script also gets the
// engine's handle, so it can change the state in mid-session as a user's command would.
struct OutcomeRow {
    const char* what;
    Target target;
    std::function<Status(const SessionContext&, const EngineHandle&)> session;
    // Expected after the pass.
    std::optional<std::string> last_error;
    Target target_after;
    // False means that the pass took the dialled phone out of the list. In this table that goes
    // together with a failed address, so a phone is either kept or reported, not both.
    bool phone_kept;
    bool address_failed;
    std::string log_line;
};

// Shows how the end of a session is judged. A link that ends after going live is a plain
// disconnect; the same end before that, or another kind of error at either time, means the phone
// was unreachable. Failed and missing pairings have their own messages and turn the target back to
// search. If the target changed or a restart is pending, the end is only logged.
TEST_F(SessionManagerPassTest, OutcomesByTarget) {
    // The script calls on_live before it returns, and that call alone makes its end count as the
    // end of a live session.
    auto went_live_then = [](Status end) {
        return [end](const SessionContext& ctx, const EngineHandle&) {
            ctx.on_live();
            return end;
        };
    };
    auto ends_with = [](Status end) { return [end](const SessionContext&, const EngineHandle&) { return end; }; };
    const Error refused = Error::io(ECONNREFUSED).context("connecting to 10.0.0.1:7310");
    const Error hung_up = Error::message("phone disconnected", ErrorKind::LinkEnded);
    const std::string unreachable =
        "Couldn't reach Pixel. Make sure Glimmer Frame is open on the phone and both are on the same Wi-Fi.";
    const OutcomeRow rows[] = {
        {"phone: unreachable", Target::phone("Pixel"), ends_with(refused), unreachable, Target::phone("Pixel"), false,
         true, "connecting to 10.0.0.1:7310: Connection refused"},
        {"search: unreachable without a message", Target::search(), ends_with(refused), std::nullopt,
         Target::search(), false, true, "connecting to 10.0.0.1:7310: Connection refused"},
        {"phone: live link dropped is a disconnect", Target::phone("Pixel"), went_live_then(hung_up), std::nullopt,
         Target::phone("Pixel"), true, false, "disconnected from Pixel: phone disconnected"},
        {"search: live phone stopped responding is a disconnect", Target::search(),
         went_live_then(Error::message("phone stopped responding", ErrorKind::LinkEnded)), std::nullopt,
         Target::search(), true, false, "disconnected from Pixel: phone stopped responding"},
        {"phone: a link end under added context is still a disconnect", Target::phone("Pixel"),
         went_live_then(hung_up.context("reading from Pixel")), std::nullopt, Target::phone("Pixel"), true, false,
         "disconnected from Pixel: reading from Pixel: phone disconnected"},
        {"phone: live session ended by a bad message is still unreachable", Target::phone("Pixel"),
         went_live_then(Error::message("phone speaks protocol v3, we speak v2")), unreachable, Target::phone("Pixel"),
         false, true, "phone speaks protocol v3"},
        {"phone: link end before going live is unreachable", Target::phone("Pixel"),
         ends_with(hung_up), unreachable, Target::phone("Pixel"), false, true, "phone disconnected"},
        {"pairing failed: back to search", Target::phone("Pixel"),
         ends_with(Error::pairing_failed("The codes didn't match.")), "The codes didn't match.", Target::search(), true,
         false, "pairing with Pixel failed: The codes didn't match."},
        {"not paired: back to search", Target::phone("Pixel"), ends_with(Error::not_paired()),
         "Pixel isn't paired with this computer any more. Pick it in the phone list to pair it again.",
         Target::search(), true, false, "Pixel: this phone isn't paired with this computer"},
        {"target changed during the session: only logged", Target::phone("Pixel"),
         [](const SessionContext&, const EngineHandle& h) -> Status {
             // By the time the session ends the user wants something else, so its error must
             // neither show a message nor bring back the old target.
             h.state->with([](EngineState& s) { s.target = Target::disconnected(); });
             return Error::message("phone disconnected", ErrorKind::LinkEnded);
         },
         std::nullopt, Target::disconnected(), true, false, "phone disconnected"},
        {"restart pending: only logged", Target::phone("Pixel"),
         [](const SessionContext&, const EngineHandle& h) -> Status {
             // A pending restart ends the session on purpose. The error is not of the kind
             // LinkEnded, so without the flag it would count as an unreachable phone.
             h.state->with([](EngineState& s) { s.restart_output = true; });
             return Error::message("some read error");
         },
         std::nullopt, Target::phone("Pixel"), true, false, "some read error"},
        {"success", Target::phone("Pixel"), ends_with(Status{}), std::nullopt, Target::phone("Pixel"), true, false,
         "disconnected from Pixel"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        calls.clear();
        sleeps.clear();
        // Each row has its own capture, so a line logged by an earlier row cannot satisfy this
        // one.
        testing::LogCapture log;
        Settings settings = default_settings();
        settings.device = device_;
        EngineHandle h = handle(settings);
        h.state->with([&](EngineState& s) {
            s.target = row.target;
            // Two phones are listed so that the row can show that a failure removes the dialled
            // one and leaves the other.
            s.phones = {phone("Pixel", 1, 1, 2, "p1"), phone("Unpaired", 2, 9)};
            // The old message has to be gone when the session starts, which the recorded call
            // checks, and not just after the pass.
            s.last_error = "an old message";
        });
        SessionManager m = manager(h, [&](const SessionContext& ctx) { return row.session(ctx, h); });
        m.pass();

        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].connecting_to, "Pixel");
        EXPECT_EQ(calls[0].last_error, std::nullopt);
        // The session gets the very pipeline that the manager keeps, so the output survives from
        // one session to the next.
        EXPECT_EQ(calls[0].output, m.current_output());
        EXPECT_TRUE(log.contains("connecting to Pixel at 10.0.0.1:7310"));
        EXPECT_TRUE(log.contains(row.log_line)) << row.log_line;
        // Every ending in the table is followed by 800 ms of rest, even a success, which keeps a
        // phone that hangs up at once from being dialled in a tight loop.
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{800ms});
        h.state->with([&](EngineState& s) {
            EXPECT_EQ(s.connecting_to, std::nullopt);
            EXPECT_EQ(s.last_error, row.last_error);
            EXPECT_EQ(s.target, row.target_after);
            const bool kept = std::any_of(s.phones.begin(), s.phones.end(),
                                          [](const FoundPhone& p) { return p.name == "Pixel"; });
            EXPECT_EQ(kept, row.phone_kept);
            EXPECT_EQ(s.phones.size(), row.phone_kept ? 2u : 1u);  // the other phone stays
            EXPECT_EQ(s.failed_addresses,
                      row.address_failed ? std::vector<SocketAddress>{addr(1)} : std::vector<SocketAddress>{});
        });
    }
}

// The choice puts the question into the state before the session runs, and the pass takes it away
// afterwards. The three endings are a success, a dropped link and a failed pairing; a question
// left over from any of them would ask for an answer that no session waits for.
TEST_F(SessionManagerPassTest, CodeQuestionLastsExactlyAsLongAsItsSession) {
    for (Status end : {Status{}, Status(Error::message("phone disconnected", ErrorKind::LinkEnded)),
                       Status(Error::pairing_failed("No."))}) {
        EngineHandle h = handle();
        h.state->with([](EngineState& s) {
            s.target = Target::phone("Other");
            s.phones = {phone("Other", 4, 9)};
        });
        std::string during;
        SessionManager m = manager(h, [&](const SessionContext&) {
            during = h.state->with([](EngineState& s) { return pairing_name(s.pairing); });
            return end;
        });
        m.pass();
        EXPECT_EQ(during, "code:Other");
        // The list of calls grows over the loop, so the last entry belongs to this ending.
        EXPECT_EQ(calls.back().mode, "code");
        EXPECT_TRUE(h.state->with([](EngineState& s) { return s.pairing.is_none(); }));
    }
}

// An address target has no entry in the phone list that could be removed, so it stays and the next
// pass dials it again. Each failure appends the address once more, so two passes leave it twice,
// and the message names the address text in place of a phone.
TEST_F(SessionManagerPassTest, AnUnreachableAddressIsReportedAndHandedToDiscoveryEveryTime) {
    EngineHandle h = handle();
    h.state->with([](EngineState& s) { s.target = Target::address(addr(9)); });
    SessionManager m = manager(h, [](const SessionContext&) { return Error::io(ECONNREFUSED); });
    m.pass();
    m.pass();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].has_on_hello);  // never remembered as the last phone
    h.state->with([&](EngineState& s) {
        EXPECT_EQ(s.failed_addresses, (std::vector<SocketAddress>{addr(9), addr(9)}));
        EXPECT_EQ(s.last_error, "Couldn't reach 10.0.0.9:7310. Make sure Glimmer Frame is open on the phone and both "
                                "are on the same Wi-Fi.");
        EXPECT_EQ(s.target, Target::address(addr(9)));
    });
}

// Two phones announce the name Pixel and the unpaired one comes first, so looking up the id by
// name afterwards would find "impostor". The id must come from the Hello or, failing that, from
// the phone that was dialled.
TEST_F(SessionManagerPassTest, HelloRemembersTheDialledPhoneAndPairingClearsThePendingPairing) {
    struct Row {
        const char* what;
        std::optional<std::string> hello_id;
        std::string remembered_id;
    } rows[] = {
        {"the Hello's id", "from-hello", "from-hello"},
        {"else the dialled phone's id, not the impostor's", std::nullopt, "p1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EngineHandle h = handle();
        h.state->with([](EngineState& s) {
            s.target = Target::phone("Pixel");
            s.phones = {phone("Pixel", 7, 9, 2, "impostor"), phone("Pixel", 1, 1, 2, "p1")};
        });
        SessionManager m = manager(h, [&](const SessionContext& ctx) {
            // A pairing is planted here so that on_paired has something to clear; the dialled
            // phone is already paired and brings none of its own.
            h.state->with([](EngineState& s) { s.pairing.value = QrPairing{}; });
            ctx.on_paired(fp(1));
            EXPECT_TRUE(h.state->with([](EngineState& s) { return s.pairing.is_none(); }));
            Hello hello;
            hello.name = "Pixel 8";
            hello.id = row.hello_id;
            ctx.on_hello(hello);
            return Status{};
        });
        m.pass();
        h.state->with([&](EngineState& s) {
            // The listed name is saved and not "Pixel 8" from the Hello, because a later search
            // compares the saved name with the announced ones.
            EXPECT_EQ(s.settings.last_phone, "Pixel");
            EXPECT_EQ(s.settings.last_phone_id, row.remembered_id);
        });
    }
}

// Three kinds of pass without a session: the first builds the output, the second finds it there,
// and both rest for 200 ms. A missing identity rests for 2000 ms and shows its error text, even
// though the target is an address that could be dialled.
TEST_F(SessionManagerPassTest, SleepsWhenThereIsNothingToDoOrTheIdentityIsMissing) {
    EngineHandle idle = handle();  // Disconnected
    SessionManager m = manager(idle);
    m.pass();
    m.pass();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(starts.size(), 1u);  // the output is built once
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{200ms, 200ms}));

    // Both managers write into the same fixture lists, so the waits of the first one are dropped
    // before the second runs.
    sleeps.clear();
    EngineHandle no_id = handle(default_settings(), false);
    no_id.state->with([](EngineState& s) { s.target = Target::address(addr(9)); });
    SessionManager n = manager(no_id);
    n.pass();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{2000ms});
    EXPECT_EQ(no_id.state->with([](EngineState& s) { return s.last_error; }),
              "Glimmer Frame couldn't set up this computer's encryption key: broken");
}

// A device that exists with the camera switched on gets a V4L2 start; otherwise the null output is
// asked for directly. If the V4L2 start fails, the null output is tried in the same pass, so the
// preview works without the camera. When that fails too, there is no output, the camera status
// stays unset and the last error tells why.
TEST_F(SessionManagerPassTest, OutputKindAndCameraStatus) {
    // This file is never made, so the path stands for a computer on which the camera module is not
    // loaded.
    const std::string missing = (dir_.path() / "video11").string();
    const Error busy = Error::message("Device is busy").context("starting the virtual camera");
    const Error broken = Error::message("no element").context("building pipeline");
    struct Row {
        const char* what;
        std::string device;
        bool camera_off;
        // One entry per start, in order: {busy, broken} fails the camera first and then the
        // preview, while {busy} lets the preview succeed.
        std::vector<std::optional<Error>> results;
        std::vector<std::string> starts;
        std::optional<VirtualCameraStatus> status;  // absent: unchanged (none)
        std::optional<std::string> last_error;
    } rows[] = {
        {"device present", device_, false, {}, {"v4l2:" + device_}, VirtualCameraStatus{VirtualCameraStatus::Running{device_}}},
        {"camera switched off: the device is not looked at", device_, true, {}, {"null"},
         VirtualCameraStatus{VirtualCameraStatus::Off{}}},
        {"device missing", missing, false, {}, {"null"},
         VirtualCameraStatus{VirtualCameraStatus::NotLoaded{missing + " does not exist; the virtual camera isn't loaded"}}},
        {"camera fails, nobody holds the device", device_, false, {busy}, {"v4l2:" + device_, "null"},
         VirtualCameraStatus{VirtualCameraStatus::NotLoaded{
             "could not start the virtual camera: starting the virtual camera: Device is busy"}}},
        {"camera and preview fail", device_, false, {busy, broken}, {"v4l2:" + device_, "null"}, std::nullopt,
         "could not start the preview: building pipeline: no element"},
        {"preview only fails", missing, false, {broken}, {"null"}, std::nullopt,
         "could not start the virtual camera: building pipeline: no element"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        starts.clear();
        sleeps.clear();
        Settings settings = default_settings();
        settings.device = row.device;
        EngineHandle h = handle(settings);
        h.state->with([&](EngineState& s) { s.camera_off = row.camera_off; });
        // The starts erase entries from the fixture's copy; a row that expects two starts leaves
        // it empty for the next one.
        output_results = row.results;
        SessionManager m = manager(h);
        m.pass();
        EXPECT_EQ(starts, row.starts);
        h.state->with([&](EngineState& s) {
            EXPECT_EQ(s.camera_status, row.status);
            EXPECT_EQ(s.last_error, row.last_error);
        });
        EXPECT_EQ(h.output->get(), m.current_output());
        // In these rows a last error and an output exclude each other: a camera that failed while
        // the preview runs is told by the status alone.
        EXPECT_EQ(static_cast<bool>(m.current_output()), !row.last_error);
        // A failed output waits 2000 ms before the next try, ten times the rest of an idle pass.
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{row.last_error ? 2000ms : 200ms});
    }
}

// Follows the list of starts over four passes. The first uses up both errors, on the camera and on
// the preview; the second finds no error left and starts the camera; the third starts nothing. The
// restart with the camera off then asks for the null output, which makes four starts in all.
TEST_F(SessionManagerPassTest, FailedOutputIsRetriedAndARestartRebuildsItOnce) {
    Settings settings = default_settings();
    settings.device = device_;
    EngineHandle h = handle(settings);
    output_results = {Error::message("busy"), Error::message("broken")};
    SessionManager m = manager(h);
    m.pass();
    EXPECT_FALSE(h.output->get());
    m.pass();  // tried again
    ASSERT_TRUE(h.output->get());
    // Holding the first pipeline keeps its memory in use, so the later comparison cannot be fooled
    // by a new pipeline at the same address.
    auto first = h.output->get();
    m.pass();  // kept
    EXPECT_EQ(h.output->get(), first);

    h.state->with([](EngineState& s) {
        // The flag is a request that a pass uses up: it has to be false afterwards, or each pass
        // would build the output anew.
        s.restart_output = true;
        s.camera_off = true;
    });
    m.pass();
    EXPECT_NE(h.output->get(), first);
    EXPECT_EQ(starts, (std::vector<std::string>{"v4l2:" + device_, "null", "v4l2:" + device_, "null"}));
    h.state->with([](EngineState& s) {
        EXPECT_FALSE(s.restart_output);
        EXPECT_EQ(s.camera_status, VirtualCameraStatus{VirtualCameraStatus::Off{}});
    });
}

// The pass runs in its own thread and is held inside the output start while this thread flips the
// switch. The status published afterwards must follow the switch as it is then, and not as it was
// when the build began. In the second row the camera is wanted at the end, but its device is
// missing, so the status says that it is not loaded.
TEST_F(SessionManagerPassTest, ASwitchDuringTheBuildHoldsWhenTheOutputIsPublished) {
    const std::string missing = (dir_.path() / "video11").string();
    struct Row {
        const char* what;
        std::string device;
        bool off_at_build;
        bool switch_on;
        VirtualCameraStatus status;
    } rows[] = {
        {"switched off while built with the camera", device_, false, false,
         VirtualCameraStatus{VirtualCameraStatus::Off{}}},
        {"switched on while built without it", missing, true, true,
         VirtualCameraStatus{VirtualCameraStatus::NotLoaded{missing + " does not exist; the virtual camera isn't loaded"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Settings settings = default_settings();
        settings.device = row.device;
        EngineHandle h = handle(settings);
        h.state->with([&](EngineState& s) { s.camera_off = row.off_at_build; });
        // The first promise tells this thread that the build has begun, the second lets the build
        // finish; together they fix the order without any timed wait.
        std::promise<void> entered, release;
        SessionManagerSeams seams;
        // A std::function needs a callable that can be copied, and a plain future cannot be, hence
        // the shared one. The rest is captured by reference, so the thread must be joined before
        // this scope ends.
        seams.start_output = [&, go = release.get_future().share()](const OutputTarget&, const Settings&)
            -> Result<std::shared_ptr<OutputPipeline>> {
            // A promise can be set once and throws the second time, so a row works only as long as
            // its pass starts a single output.
            entered.set_value();
            go.wait();
            return std::make_shared<OutputPipeline>();
        };
        seams.sleep = [](Clock::duration) {};
        seams.now = [] { return kNow; };
        SessionManager m(h, seams);
        std::thread pass([&] { m.pass(); });
        entered.get_future().wait();
        // The output is not published yet, so the switch finds no pipeline to act on and can only
        // leave its mark in the state. The call also has to return before the build is released:
        // if the pass held the state's lock while building, the test would hang here.
        set_virtual_camera(*h.state, *h.output, row.switch_on);
        release.set_value();
        pass.join();

        ASSERT_TRUE(m.current_output());
        EXPECT_EQ(h.output->get(), m.current_output());
        // The starter returned a bare pipeline in both rows, so no camera runs in it even after
        // the switch was turned on.
        EXPECT_FALSE(m.current_output()->has_virtual_camera());
        h.state->with([&](EngineState& s) {
            // The pass must not write back the value it read at the start: in the first row the
            // camera was on at the build and has to stay off now.
            EXPECT_EQ(s.camera_off, !row.switch_on);
            EXPECT_EQ(s.camera_status, row.status);
        });
    }
}

}  // namespace
}  // namespace glimmerframe
