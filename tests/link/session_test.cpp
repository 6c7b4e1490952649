// Sessions against the fake phone on 127.0.0.1: set-up, pairing, the
// message loop and the teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "link/tls.h"
#include "media/audio/pipe_source.h"
#include "base/base64.h"
#include "helpers/fake_phone.h"
#include "helpers/log_capture.h"
#include "helpers/peak_memory.h"
#include "base/logging.h"
#include "engine/session_media.h"
#include "link/pairing.h"
#include "link/session.h"
#include "link/session_context.h"
#include "link/session_status.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakePhone;
using testing::FakePhoneOptions;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr uint8_t kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

PairingSecret secret() {
    PairingSecret s;
    std::copy(std::begin(kSecret), std::end(kSecret), s.begin());
    return s;
}

// The same 16 bytes as secret(), in the text form given to the fake phone. The computer gets the
// raw bytes, so a proof can only match when both come from kSecret.
std::string secret_text() { return base64url_encode(kSecret); }

// What one call of run leaves behind. The status and the time are always set; the session is null
// when it never became live, as after a refused connection.
struct Outcome {
    Status status;
    std::shared_ptr<SessionShared> shared;  // the session as the slot held it
    std::chrono::milliseconds elapsed{0};
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gf-session-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        config_ = dir_ / "config";
        auto id = load_identity(config_);
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        identity_ = *id;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Name and id differ on purpose from the fake phone's own "Fake Phone" and "fake-phone-1", so
    // a test can tell which side wrote the stored entry. Pairing is off unless a mode is passed,
    // and the time-outs are short enough for a test yet longer than the scenarios need.
    SessionContext context(PairingMode mode = PairingMode::not_asked()) {
        SessionContext c;
        c.name = "Test Phone";
        c.id = "phone-id-7";
        c.pairing = std::move(mode);
        c.identity = identity_;
        c.timeouts.connect = 2s;
        c.timeouts.read = 5s;
        c.timeouts.ping_interval = 200ms;
        c.timeouts.pairing_code = 5s;
        c.timeouts.pairing_qr = 5s;
        return c;
    }

    static Fingerprint fingerprint_of(const FakePhone& phone) {
        auto fp = parse_fingerprint(phone.fingerprint());
        // EXPECT instead of ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns one. The empty fingerprint below lets the test go on to fail.
        EXPECT_TRUE(fp.ok());
        return fp.ok() ? *fp : Fingerprint{};
    }

    // Puts the phone straight into the store, for tests in which the pairing exchange is not the
    // point.
    void pair(const FakePhone& phone) {
        ASSERT_TRUE(add_paired_phone(*identity_->paired_phones, fingerprint_of(phone), "Fake Phone", std::nullopt).ok());
    }

    // Asks the store in memory, while paired_file reads what was written to disk. They differ when
    // saving fails, so tests check whichever they mean.
    bool stored(const FakePhone& phone) { return is_paired(*identity_->paired_phones, fingerprint_of(phone)); }

    std::string paired_file() {
        std::ifstream in(config_ / "paired-phones.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static SocketAddress address(int port) { return SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(port)); }

    // Runs a session on another thread and watches the slot meanwhile.
    Outcome run(const FakePhone& phone, const SessionContext& ctx, SessionMediaParts media = {}) {
        return run_at(address(phone.port()), ctx, std::move(media));
    }

    // The session runs on its own thread, because run_session returns only when the session is
    // over and the slot is empty again by then. Meanwhile this thread looks into the slot every
    // millisecond and keeps the first session it finds, which lets tests read its status after the
    // end.
    Outcome run_at(const SocketAddress& addr, const SessionContext& ctx, SessionMediaParts media = {}) {
        Outcome out;
        std::atomic<bool> done{false};
        auto start = std::chrono::steady_clock::now();
        std::thread t([&] {
            out.status = run_session(addr, session_media(media), ctx, slot_);
            // Set after the status is written, so the loop below ends only when the result is
            // there. Until the join the two threads write different members of out.
            done = true;
        });
        while (!done) {
            if (!out.shared) out.shared = slot_.get();
            std::this_thread::sleep_for(1ms);
        }
        t.join();
        out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return out;
    }

    // After every session: nothing left in the slot, and the ping thread
    // (which holds the session) is gone.
    void expect_torn_down(const Outcome& out) {
        EXPECT_EQ(slot_.get(), nullptr);
        // Stops here for a null session, as the lines below read from it.
        ASSERT_TRUE(out.shared) << "the session never went live";
        EXPECT_FALSE(out.shared->live);
        // The one reference left is the Outcome's own. A ping thread that was still running would
        // hold another, so this shows it has ended without looking at threads. Tests must drop
        // their own copies of the session before calling this.
        EXPECT_EQ(out.shared.use_count(), 1);
    }

    static std::string error_text(const Status& s) { return s.ok() ? "<success>" : s.error().to_string(); }

    fs::path dir_;
    fs::path config_;
    std::shared_ptr<const Identity> identity_;
    LinkSlot slot_;
};

// ---------------------------------------------------------------------------
// Set-up

TEST_F(SessionTest, UnpairedPhoneWithoutPairingIsRefusedWithCloseNotify) {
    // The pairing step is optional so that the phone doesn't insist on a request: should the
    // computer wrongly send one, it would show up in the received frames below.
    FakePhone phone({.scenario = R"([{"do":"pair","optional":true},{"do":"greet"}])"});
    auto out = run(phone, context());
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(out.status.error().is(ErrorKind::NotPaired));
    EXPECT_EQ(out.status.error().to_string(), "this phone isn't paired with this computer");
    ASSERT_TRUE(phone.wait_exit(5s));
    EXPECT_EQ(phone.events("close_notify").size(), 1u);
    EXPECT_TRUE(phone.received().empty());  // no PairRequest, no Hello
    // The refusal comes before the session is put in the slot, so there was nothing to observe.
    EXPECT_EQ(out.shared, nullptr);
    EXPECT_EQ(slot_.get(), nullptr);
}

TEST_F(SessionTest, ConnectAndHandshakeFailuresNameTheirCause) {
    // Nothing listens.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    // The kernel chose a free port and getsockname read it back. Once the socket is closed nothing
    // listens there, and a connect is refused at once.
    close(s);
    auto refused = run_at(address(port), context());
    ASSERT_FALSE(refused.status.ok());
    // The outermost text of the error names the address, while the system's error number stays
    // readable beneath it.
    EXPECT_EQ(refused.status.error().chain().front(), "connecting to 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(refused.status.error().errnum(), ECONNREFUSED);

    // A listener whose queue is full: the connect is never answered.
    int full = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(full, 0), 0);
    len = sizeof a;
    ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    // With a backlog of 0 Linux still queues a connection, so two are made to fill the queue. They
    // are non-blocking because the second may never complete, and stay open until the session has
    // given up.
    for (int i = 0; i < 2; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(50ms);
    auto ctx_short = context();
    ctx_short.timeouts.connect = 300ms;
    auto timed_out = run_at(address(ntohs(a.sin_port)), ctx_short);
    for (int f : fillers) close(f);
    close(full);
    ASSERT_FALSE(timed_out.status.ok());
    EXPECT_EQ(timed_out.status.error().to_string(),
              "connecting to 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": connection timed out");
    // The wait lasted as long as the shortened limit, and less than the 2 s that context() sets,
    // so it was the limit given here that ended it.
    EXPECT_GE(timed_out.elapsed, 300ms);
    EXPECT_LT(timed_out.elapsed, 2s);

    // A listener that closes every connection during the handshake, and one
    // that never answers it.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    len = sizeof a;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::thread closer([&] {
        // Waits for the first bytes of the handshake before closing, so the connection breaks
        // during the handshake and not before it.
        int c = accept(l, nullptr, nullptr);
        char buf[512];
        (void)!read(c, buf, sizeof buf);
        close(c);
    });
    auto closed = run_at(address(ntohs(a.sin_port)), context());
    closer.join();
    EXPECT_EQ(error_text(closed.status),
              "the phone closed the connection during the encrypted handshake. Its Glimmer Frame app may be too "
              "old for this computer's: update both");

    auto ctx = context();
    ctx.timeouts.read = 300ms;
    int held = -1;
    // Keeps the accepted connection open without answering, which leaves only the read time-out to
    // end the handshake. The descriptor is closed after the join, when the thread has written it.
    std::thread silent([&] { held = accept(l, nullptr, nullptr); });
    auto mute = run_at(address(ntohs(a.sin_port)), ctx);
    silent.join();
    close(held);
    close(l);
    EXPECT_EQ(error_text(mute.status), "encrypted handshake with the phone failed: timed out");
    // Below the 5 s read limit of context(), so the 300 ms set above also cover the handshake.
    EXPECT_LT(mute.elapsed, 3s);
}

// ---------------------------------------------------------------------------
// Pairing

TEST_F(SessionTest, QrPairingWithGoodProofStoresThePhoneAndNextConnectionSkipsPairing) {
    const std::string scenario = R"({"connections": [
        [{"do":"pair"},{"do":"greet"},{"do":"sleep","seconds":0.2},{"do":"close"}],
        [{"do":"pair","optional":true},{"do":"greet"},{"do":"sleep","seconds":0.2},{"do":"close"}]]})";
    FakePhone phone({.scenario = scenario, .connections = 2, .secret = secret_text()});
    std::vector<Fingerprint> paired;
    std::string file_when_paired;
    auto ctx = context(PairingMode::qr(secret()));
    // The file is read inside the callback because its content changes shortly afterwards: it
    // first holds the caller's name, and the phone's Hello then replaces that with its own.
    ctx.on_paired = [&](const Fingerprint& f) {
        paired.push_back(f);
        file_when_paired = paired_file();
    };

    auto first = run(phone, ctx);
    EXPECT_EQ(error_text(first.status), "phone disconnected");
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0], fingerprint_of(phone));
    EXPECT_TRUE(stored(phone));
    // Stored with the caller's name and id; the phone's Hello then refreshed them.
    EXPECT_THAT(file_when_paired, HasSubstr(phone.fingerprint()));
    EXPECT_THAT(file_when_paired, HasSubstr("\"name\": \"Test Phone\""));
    EXPECT_THAT(file_when_paired, HasSubstr("\"id\": \"phone-id-7\""));
    EXPECT_THAT(paired_file(), HasSubstr("\"name\": \"Fake Phone\""));

    // The phone is now known: NotAsked is enough.
    auto second = run(phone, context());
    EXPECT_EQ(error_text(second.status), "phone disconnected");
    ASSERT_TRUE(phone.wait_exit(5s));

    auto requests = phone.received(48);
    ASSERT_EQ(requests.size(), 1u);
    // The only pairing request came on the first connection, though the second would have accepted
    // one as well.
    EXPECT_EQ(requests[0]["conn"], 1);
    EXPECT_EQ(requests[0]["json"]["mode"], "qr");
    EXPECT_EQ(requests[0]["json"]["name"], host_name());
    auto results = phone.received(50);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["json"], json::parse(R"({"accepted":true})"));
    for (int conn : {1, 2}) {
        bool hello_seen = false;
        // Type 1 is the Hello. Both connections have to carry one, which shows that the second
        // skipped the pairing and not the greeting.
        for (auto& r : phone.received(1)) hello_seen |= r["conn"] == conn;
        EXPECT_TRUE(hello_seen) << "connection " << conn;
    }
}

TEST_F(SessionTest, QrPairingRefusesWrongProofs) {
    for (const char* proof : {"wrong", "short", "long", "not_base64"}) {
        SCOPED_TRACE(proof);
        // The doubled braces are how fmt writes a literal brace; the single pair in the middle
        // takes the kind of proof.
        FakePhone phone({.scenario = fmt::format(R"([{{"do":"pair","proof":"{}"}}])", proof),
                         .secret = secret_text()});
        bool called = false;
        auto ctx = context(PairingMode::qr(secret()));
        ctx.on_paired = [&](const Fingerprint&) { called = true; };
        auto out = run(phone, ctx);
        ASSERT_FALSE(out.status.ok());
        EXPECT_TRUE(out.status.error().is(ErrorKind::PairingFailed));
        EXPECT_EQ(out.status.error().to_string(),
                  "The phone's answer didn't match this computer's code. Scan it again.");
        ASSERT_TRUE(phone.wait_exit(5s));
        auto results = phone.received(50);
        ASSERT_EQ(results.size(), 1u);
        // Wrong bytes, a wrong length and text that can't be decoded all end in the same refusal,
        // so a malformed proof is treated as a mismatch and not as a broken message.
        EXPECT_EQ(results[0]["json"], json::parse(R"({"accepted":false,"reason":"wrong_proof"})"));
        EXPECT_EQ(phone.events("close_notify").size(), 1u);
        // A refused phone leaves no trace: it is not in the store, and the paired callback was not
        // called.
        EXPECT_FALSE(stored(phone));
        EXPECT_FALSE(called);
    }
}

TEST_F(SessionTest, QrPairingPhoneAnswersOtherThanAProof) {
    struct Case {
        const char* steps;
        const char* text;
        ErrorKind kind;
    };
    const Case cases[] = {
        {R"({"do":"pair","respond":"result"})", "The phone didn't accept the pairing.", ErrorKind::PairingFailed},
        {R"({"do":"wait_frame","type":48},{"do":"send","type":50,"json":{"accepted":false,"reason":"no_code"}})",
         "The phone hasn't scanned this computer's code. Scan the code shown here, or pair with the 6-digit code.",
         ErrorKind::PairingFailed},
        {R"({"do":"wait_frame","type":48},{"do":"error","code":"pairing","message":"no camera"})",
         "The phone couldn't pair: no camera", ErrorKind::PairingFailed},
        {R"({"do":"wait_frame","type":48},{"do":"send","type":127,"text":"[]"})", "The phone couldn't pair: ",
         ErrorKind::PairingFailed},
        {R"({"do":"pair","respond":"hello"})", "unexpected message 0x01 while pairing", ErrorKind::Other},
    };
    // In QR mode the phone is expected to send a proof. A refusal or an error frame is a failed
    // pairing with a text for the user, even when the error can't be read and its message stays
    // empty. A frame that has no place in the exchange is a protocol fault and gets the kind
    // Other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        FakePhone phone({.scenario = std::string("[") + c.steps + "]", .secret = secret_text()});
        auto out = run(phone, context(PairingMode::qr(secret())));
        ASSERT_FALSE(out.status.ok());
        EXPECT_EQ(out.status.error().to_string(), c.text);
        EXPECT_TRUE(out.status.error().is(c.kind));
        EXPECT_FALSE(stored(phone));
        ASSERT_TRUE(phone.wait_exit(5s));
        // However the exchange failed, the computer closes the encrypted link properly.
        EXPECT_EQ(phone.events("close_notify").size(), 1u);
    }
}

TEST_F(SessionTest, CodePairingUserSaysYesWithTheCodeBothSidesShow) {
    FakePhone phone({.scenario = R"([{"do":"pair"},{"do":"greet"},{"do":"sleep","seconds":0.2},{"do":"close"}])"});
    auto prompt = std::make_shared<PairingPrompt>();
    std::string shown;
    std::thread user([&] {
        // At most 500 rounds of 10 ms, about the 5 s that the pairing may take, so the thread ends
        // even if the phone never accepts. Waiting for phone_accepted makes the user the second to
        // say yes; the next test has the order reversed.
        for (int i = 0; i < 500; ++i) {
            auto snap = pairing_prompt_snapshot(*prompt);
            if (snap.phone_accepted) {
                shown = snap.code.value_or("");
                answer_pairing(*prompt, true);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    auto out = run(phone, context(PairingMode::code(prompt)));
    user.join();
    EXPECT_EQ(error_text(out.status), "phone disconnected");
    ASSERT_TRUE(phone.wait_exit(5s));
    auto codes = phone.events("pairing_code");
    ASSERT_EQ(codes.size(), 1u);
    // Three sources have to agree: the code in the prompt, the one the phone worked out by itself,
    // and the one calculated from the two fingerprints with the computer's first.
    EXPECT_EQ(shown, codes[0]["code"]);
    EXPECT_EQ(pairing_code(identity_->fingerprint, fingerprint_of(phone)), shown);
    // Tells the window that the prompt is over, also after a success.
    EXPECT_TRUE(pairing_prompt_snapshot(*prompt).finished);
    EXPECT_EQ(phone.received(48).at(0)["json"]["mode"], "code");
    EXPECT_EQ(phone.received(50).at(0)["json"], json::parse(R"({"accepted":true})"));
    EXPECT_TRUE(stored(phone));
}

TEST_F(SessionTest, CodePairingUserSaysYesBeforeThePhoneAccepts) {
    FakePhone phone({.scenario = R"([{"do":"wait_frame","type":48},{"do":"sleep","seconds":0.5},
        {"do":"send","type":50,"json":{"accepted":true}},{"do":"wait_frame","type":50},
        {"do":"greet"},{"do":"sleep","seconds":0.1},{"do":"close"}])"});
    auto prompt = std::make_shared<PairingPrompt>();
    bool accepted_when_answered = true;
    std::thread user([&] {
        // The code appears in the prompt before the phone has accepted, and the phone waits 0.5 s
        // before it does. Polling every 5 ms puts the user's yes well inside that gap.
        for (int i = 0; i < 500 && !pairing_prompt_snapshot(*prompt).code; ++i) std::this_thread::sleep_for(5ms);
        // Read before the answer is given, as proof that the user really was first.
        accepted_when_answered = pairing_prompt_snapshot(*prompt).phone_accepted;
        answer_pairing(*prompt, true);
    });
    auto out = run(phone, context(PairingMode::code(prompt)));
    user.join();
    EXPECT_FALSE(accepted_when_answered);
    EXPECT_EQ(error_text(out.status), "phone disconnected");
    // The early yes was kept until the phone agreed; neither side's answer is enough alone.
    EXPECT_TRUE(stored(phone));
    EXPECT_LT(out.elapsed, 3s);
}

TEST_F(SessionTest, CodePairingUserSaysNoClosesTheLinkAtOnce) {
    FakePhone phone({.scenario = R"([{"do":"pair","answer":"none"}])"});
    auto prompt = std::make_shared<PairingPrompt>();
    std::thread user([&] {
        // The phone is told not to answer, so the session is waiting for it when the user says no.
        // Only closing the link can end that wait early.
        for (int i = 0; i < 500 && !pairing_prompt_snapshot(*prompt).code; ++i) std::this_thread::sleep_for(10ms);
        answer_pairing(*prompt, false);
    });
    auto out = run(phone, context(PairingMode::code(prompt)));
    user.join();
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(out.status.error().is(ErrorKind::PairingFailed));
    EXPECT_EQ(out.status.error().to_string(), "Pairing cancelled.");
    EXPECT_LT(out.elapsed, 3s);  // well before the 5 s pairing time-out
    EXPECT_TRUE(pairing_prompt_snapshot(*prompt).finished);
    // A cancelled pairing stores nothing.
    EXPECT_FALSE(stored(phone));
}

TEST_F(SessionTest, CodePairingUserNeverAnswers) {
    FakePhone phone({.scenario = R"([{"do":"pair"}])"});
    auto prompt = std::make_shared<PairingPrompt>();
    auto ctx = context(PairingMode::code(prompt));
    // Shortened so that the test doesn't sit through the usual 5 s.
    ctx.timeouts.pairing_code = 800ms;
    auto out = run(phone, ctx);
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(out.status.error().is(ErrorKind::PairingFailed));
    EXPECT_EQ(out.status.error().to_string(), "Pairing timed out. Try again.");
    // A little under the 800 ms limit, as a margin for timing.
    EXPECT_GE(out.elapsed, 700ms);
    ASSERT_TRUE(phone.wait_exit(5s));
    // The phone had already accepted and was waiting for the computer's result, so it is told the
    // reason and doesn't have to run into a time-out of its own.
    EXPECT_EQ(phone.received(50).at(0)["json"], json::parse(R"({"accepted":false,"reason":"timeout"})"));
    EXPECT_TRUE(pairing_prompt_snapshot(*prompt).phone_accepted);
    EXPECT_FALSE(stored(phone));
}

// The phone's reason picks the text. "no_code" and "wrong_computer" share one, since scanning the
// code shown here helps in both cases. A missing reason and an unknown one such as "busy" give the
// general text. A message from the phone is escaped before it is shown: the control character
// U+0007 appears as \x07.
TEST_F(SessionTest, CodePairingPhoneRefusals) {
    struct Case {
        std::string step;
        std::string text;
    };
    const Case cases[] = {
        {R"({"do":"pair","answer":"refuse","reason":"timeout"})", "The phone stopped waiting. Try again."},
        {R"({"do":"pair","answer":"refuse","reason":"no_code"})",
         "The phone hasn't scanned this computer's code. Scan the code shown here, or pair with the 6-digit code."},
        {R"({"do":"pair","answer":"refuse","reason":"wrong_computer"})",
         "The phone hasn't scanned this computer's code. Scan the code shown here, or pair with the 6-digit code."},
        {R"({"do":"pair","answer":"refuse","reason":"declined"})", "Pairing was declined on the phone."},
        {R"({"do":"pair","answer":"refuse"})", "The phone didn't accept the pairing."},
        {R"({"do":"pair","answer":"refuse","reason":"busy"})", "The phone didn't accept the pairing."},
        {R"({"do":"pair","answer":"error","message":"camera\u0007 in use"})",
         "The phone couldn't pair: camera\\x07 in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        FakePhone phone({.scenario = "[" + c.step + "]"});
        auto prompt = std::make_shared<PairingPrompt>();
        auto out = run(phone, context(PairingMode::code(prompt)));
        ASSERT_FALSE(out.status.ok());
        EXPECT_TRUE(out.status.error().is(ErrorKind::PairingFailed));
        EXPECT_EQ(out.status.error().to_string(), c.text);
        // A refusal from the phone also has to finish the prompt, or the window would go on asking
        // the user.
        EXPECT_TRUE(pairing_prompt_snapshot(*prompt).finished);
        EXPECT_FALSE(stored(phone));
    }
}

TEST_F(SessionTest, CodePairingPhoneThatNeverAnswers) {
    FakePhone phone({.scenario = R"([{"do":"set","answer_pings":false},{"do":"silence"}])"});
    auto ctx = context(PairingMode::code(std::make_shared<PairingPrompt>()));
    ctx.timeouts.pairing_code = 500ms;
    auto out = run(phone, ctx);
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(out.status.error().is(ErrorKind::PairingFailed));
    // Compared by its start only, because more text follows in the parentheses.
    EXPECT_THAT(out.status.error().to_string(), StartsWith("The phone didn't answer in time ("));
}

TEST_F(SessionTest, PairingThatCannotBeSavedGoesOnAndTellsTheUser) {
    // A folder where the file should be: every save fails.
    fs::create_directories(config_ / "paired-phones.json" / "x");
    // SetUp loaded the identity before the folder was there, so it is loaded again on top of the
    // blocked path.
    auto id = load_identity(config_);
    ASSERT_TRUE(id.ok());
    identity_ = *id;

    FakePhone phone({.scenario = R"([{"do":"pair"},{"do":"greet"},{"do":"sleep","seconds":0.2},{"do":"close"}])",
                     .secret = secret_text()});
    std::vector<std::string> notices;
    auto ctx = context(PairingMode::qr(secret()));
    ctx.on_notice = [&](const std::string& n) { notices.push_back(n); };
    auto out = run(phone, ctx);
    EXPECT_EQ(error_text(out.status), "phone disconnected");  // the session went on
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_THAT(notices[0], HasSubstr("won't be remembered after a restart"));
    // The phone stays paired in memory, and it was told so: a failed save costs the user a later
    // pairing, not the present session.
    EXPECT_TRUE(stored(phone));  // paired for this run
    ASSERT_TRUE(phone.wait_exit(5s));
    EXPECT_EQ(phone.received(50).at(0)["json"], json::parse(R"({"accepted":true})"));
}

// ---------------------------------------------------------------------------
// The live session

TEST_F(SessionTest, LiveSessionGreetsPingsAndKeepsWhatThePhoneSays) {
    const std::string scenario = R"([
        {"do":"greet"},
        {"do":"capabilities"},
        {"do":"sleep","seconds":4.3},
        {"do":"close"}])";
    FakePhone phone({.scenario = scenario});
    pair(phone);
    // Only the presence of a microphone matters here, as it is what makes the computer ask for
    // sound. The read end can be closed at once because this scenario sends no audio.
    int dummy[2];
    ASSERT_EQ(pipe(dummy), 0);
    close(dummy[0]);
    SessionMediaParts media;
    media.microphone = std::make_shared<PipeSource>(dummy[1]);
    auto ctx = context();
    ctx.ask_for_sound = asks_for_sound(true, media);
    // The phone stays for 4.3 s, long enough for pings at about 0, 2 and 4 s. That gives the three
    // needed for two gaps below.
    ctx.timeouts.ping_interval = 2s;  // the real interval
    std::vector<Hello> hellos;
    ctx.on_hello = [&](const Hello& h) { hellos.push_back(h); };

    auto out = run(phone, ctx, media);
    EXPECT_EQ(error_text(out.status), "phone disconnected");
    expect_torn_down(out);
    ASSERT_TRUE(phone.wait_exit(5s));

    // The computer presented its own certificate.
    ASSERT_EQ(phone.events("handshake").size(), 1u);
    EXPECT_EQ(phone.events("handshake")[0]["client_fingerprint"], identity_->fingerprint.to_string());

    // Hello first, with the computer's values.
    auto frames = phone.received();
    ASSERT_FALSE(frames.empty());
    // Type 1 in first place: nothing may go to the phone ahead of the Hello, not even the first
    // ping.
    EXPECT_EQ(frames[0]["type"], 1);
    EXPECT_EQ(frames[0]["json"],
              json({{"protocol", 2}, {"name", host_name()}, {"app", "Glimmer Frame Receiver"},
                    {"appVersion", "0.2.0"}, {"platform", "linux"}}));

    // Pings: the first right away, then about 2 s apart.
    auto pings = phone.received(32);
    ASSERT_GE(pings.size(), 3u);
    // The pings carry microseconds, so this is 0.3 s. A small value is expected because the clock
    // starts with the session.
    EXPECT_LT(pings[0]["json"]["t"].get<uint64_t>(), 300'000u);
    for (size_t i = 1; i < 3; ++i) {
        auto gap = pings[i]["json"]["t"].get<int64_t>() - pings[i - 1]["json"]["t"].get<int64_t>();
        // 2,000,000 microseconds are the 2 s interval, with 150 ms of tolerance for a busy
        // machine.
        EXPECT_NEAR(gap, 2'000'000, 150'000);
    }

    // Two Capabilities offered audio: one request, exactly {"audio":true}.
    auto requests = phone.received(3);
    ASSERT_EQ(requests.size(), 1u);
    // {"audio":true} is 14 characters long, so the length rules out spaces and further fields that
    // comparing the parsed JSON might not make obvious.
    EXPECT_EQ(requests[0]["len"], 14);
    EXPECT_EQ(requests[0]["json"], json::parse(R"({"audio":true})"));

    // One Hello arrived and the callback ran once, with the values that the phone sent.
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0].name, "Fake Phone");
    ASSERT_TRUE(out.shared);
    auto status = out.shared->status_copy();
    ASSERT_TRUE(status.hello);
    EXPECT_EQ(status.hello->app_version, "2.0.0");
    EXPECT_EQ(status.capabilities.cameras.size(), 2u);
    ASSERT_TRUE(status.state);
    EXPECT_EQ(status.state->width, 1280u);
    // The round-trip time is empty until a pong has been handled, so having a value shows that the
    // phone's answers were matched to the clock.
    ASSERT_TRUE(status.rtt_ms);  // pongs came back
    EXPECT_GE(*status.rtt_ms, 0.0);
    EXPECT_LT(*status.rtt_ms, 1000.0);

    // The Hello refreshed the stored entry with the phone's own name and id.
    EXPECT_THAT(paired_file(), HasSubstr("\"id\": \"fake-phone-1\""));
}

TEST_F(SessionTest, LogsEscapePhoneTextAndWarnWhenThePhoneIsHot) {
    const std::string scenario = R"([{"do":"wait_frame","type":1},
        {"do":"hello","name":"Evil\nphone","app":"App\u001b[31m"},
        {"do":"capabilities","cameras":[{"id":"0","name":"Cam\r1","position":"back","lens":"wide","formats":[]},
                                         {"id":"1","name":"Front","position":"front","lens":"wide","formats":[]}]},
        {"do":"state","thermal":"serious"},
        {"do":"state","thermal":"Serious"},
        {"do":"state","thermal":"critical","battery":null,"camera":"a\"b"},
        {"do":"sleep","seconds":0.2},{"do":"close"}])";
    FakePhone phone({.scenario = scenario});
    pair(phone);
    testing::LogCapture logs;
    // The state lines are looked for at debug level. The filter applies to the whole process, so
    // it is put back right after the run and before the checks, which keeps a failing check from
    // leaving it changed.
    logging::set_filter(logging::parse_log_filter("debug"));
    auto out = run(phone, context());
    logging::set_filter(logging::parse_log_filter("info"));
    EXPECT_EQ(error_text(out.status), "phone disconnected");

    // The raw strings hold a backslash followed by a letter: the log has to show the two
    // characters \n and the text \x1b, not a line break or an escape character that a terminal
    // would act on.
    EXPECT_TRUE(logs.contains(R"(connected to Evil\nphone (App\x1b[31m 2.0.0))"));
    EXPECT_TRUE(logs.contains(R"(cameras: Cam\r1, Front  (type `lens` to switch))"));
    // Goes through every line and not just the two above, so phone text that reaches the log by
    // another way is caught as well.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    // The phone sent "serious", "Serious" and "critical". Each lower-case value warns once; the
    // capitalised one is an unknown state and doesn't warn, so the comparison is exact.
    EXPECT_EQ(logs.count("phone is serious hot; consider lowering resolution or fps"), 1u);
    EXPECT_EQ(logs.count("phone is critical hot; consider lowering resolution or fps"), 1u);
    EXPECT_EQ(logs.count("phone is Serious hot"), 0u);
    EXPECT_TRUE(logs.contains(
        R"(state: State { camera: "0", width: 1280, height: 720, fps: 30, codec: "h264", bitrate: 6000000, )"
        R"(zoom: 1.0, torch: false, stabilization: false, mirror: false, thermal: "serious", battery: Some(0.8), )"
        R"(charging: false, audio: false, mic_permission: "granted", camera_paused: "" })"));
    // A quote inside the camera name is escaped too, so it can't end the quoted field early. The
    // missing battery level is printed as None.
    EXPECT_TRUE(logs.contains(R"(state: State { camera: "a\"b",)"));
    EXPECT_TRUE(logs.contains(R"(thermal: "critical", battery: None,)"));
}

TEST_F(SessionTest, SoundIsAskedForOnlyWhenWantedAndAMicrophoneExists) {
    struct Case {
        bool wanted;
        bool microphone;
        size_t requests;
    };
    // Sound needs both conditions, so one case has both and the other two lack one each. The phone
    // first says that it has no audio and then offers it twice: the first message must not use up
    // the request, and the second offer must not cause another.
    for (const auto& c : {Case{true, true, 1}, Case{false, true, 0}, Case{true, false, 0}}) {
        SCOPED_TRACE(::testing::Message() << "wanted " << c.wanted << " microphone " << c.microphone);
        FakePhone phone({.scenario = R"([{"do":"wait_frame","type":1},{"do":"hello"},
            {"do":"capabilities","audio":false},{"do":"capabilities"},{"do":"capabilities"},
            {"do":"sleep","seconds":0.3},{"do":"close"}])"});
        pair(phone);
        SessionMediaParts media;
        if (c.microphone) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            // No sound is sent in this scenario, so nothing needs to read from the pipe.
            close(p[0]);
            media.microphone = std::make_shared<PipeSource>(p[1]);
        }
        auto ctx = context();
        ctx.ask_for_sound = asks_for_sound(c.wanted, media);
        auto out = run(phone, ctx, media);
        EXPECT_EQ(error_text(out.status), "phone disconnected");
        ASSERT_TRUE(phone.wait_exit(5s));
        EXPECT_EQ(phone.received(3).size(), c.requests);
    }
}

// Negative, fractional and missing times, broken JSON, an array and a deeply nested document are
// each passed over without ending the session. The nested one has 16,777,216 brackets, exactly the
// 16 MiB that a payload may have; the garbage test below sends one byte more and is refused.
TEST_F(SessionTest, PongsSetTheRoundTripTimeAndBadOnesAreIgnored) {
    // The phone does not answer pings; it sends its own pongs instead.
    const std::string scenario = R"([{"do":"set","answer_pings":false},{"do":"wait_frame","type":1},
        {"do":"send","type":33,"json":{"t":-5}},
        {"do":"send","type":33,"json":{"t":1.5}},
        {"do":"send","type":33,"json":{"x":1}},
        {"do":"send","type":33,"text":"not json"},
        {"do":"send","type":33,"json":[1]},
        {"do":"send","type":33,"text":"[","repeat":16777216},
        {"do":"ping"},
        {"do":"sleep","seconds":0.3},{"do":"close"}])";
    FakePhone phone({.scenario = scenario});
    pair(phone);
    // The peak only ever grows, so it is reset right before the run; otherwise an earlier test
    // could hide the memory used by this one.
    ASSERT_TRUE(testing::reset_peak_rss());
    const uint64_t before = testing::peak_rss_bytes();
    auto out = run(phone, context());
    EXPECT_EQ(error_text(out.status), "phone disconnected");
    // The 16 MiB nested pong costs its payload, not a tree of it.
    EXPECT_LT(testing::peak_rss_bytes() - before, 50u << 20);
    ASSERT_TRUE(out.shared);
    // Still empty, so none of the bad pongs was counted as a measurement.
    EXPECT_FALSE(out.shared->status_copy().rtt_ms);
    ASSERT_TRUE(phone.wait_exit(5s));
    // The phone's ping came back unchanged.
    auto pong = phone.received(33);
    ASSERT_EQ(pong.size(), 1u);
    // Answering needs no understanding of the ping: the content goes back as it came, and the
    // phone can measure with its own clock.
    EXPECT_EQ(pong[0]["json"], phone.sent(32).at(0)["json"]);

    // A "t" in the future gives 0.
    FakePhone future({.scenario = R"([{"do":"set","answer_pings":false},{"do":"wait_frame","type":1},
        {"do":"send","type":33,"json":{"t":18446744073709551615}},{"do":"sleep","seconds":0.2},{"do":"close"}])"});
    pair(future);
    auto later = run(future, context());
    ASSERT_TRUE(later.shared);
    ASSERT_TRUE(later.shared->status_copy().rtt_ms);
    // The time sent is the largest 64-bit value. Subtracting it from the current time would wrap
    // around to a meaningless number, so a pong from the future counts as no delay.
    EXPECT_EQ(*later.shared->status_copy().rtt_ms, 0.0);
}

TEST_F(SessionTest, ProtocolVersionMismatchEndsTheSession) {
    // One version below and one above ours: the match has to be exact, and a newer phone is
    // refused like an older one.
    for (int version : {1, 3}) {
        SCOPED_TRACE(version);
        FakePhone phone({.scenario = fmt::format(
                             R"([{{"do":"wait_frame","type":1}},{{"do":"sleep","seconds":0.1}},{{"do":"hello","protocol":{}}},{{"do":"sleep","seconds":2}}])",
                             version)});
        pair(phone);
        int hellos = 0;
        auto ctx = context();
        ctx.on_hello = [&](const Hello&) { ++hellos; };
        auto out = run(phone, ctx);
        EXPECT_EQ(error_text(out.status), fmt::format("phone speaks protocol v{}, we speak v2", version));
        // The version is checked first. With a wrong one the Hello is neither passed to the
        // callback nor kept in the status, so nobody acts on fields whose meaning may differ.
        EXPECT_EQ(hellos, 0);
        ASSERT_TRUE(out.shared);
        EXPECT_FALSE(out.shared->status_copy().hello);
        expect_torn_down(out);
        ASSERT_TRUE(phone.wait_exit(5s));
        auto errors = phone.received(127);
        ASSERT_EQ(errors.size(), 1u);
        // The phone is told why before the link closes, so it can explain the end on its side too.
        EXPECT_EQ(errors[0]["json"], json::parse(R"({"code":"version","message":"unsupported protocol version"})"));
        // Closed by the computer (the close_notify itself is skipped when a ping holds the link).
        EXPECT_EQ(phone.events("eof").size() + phone.events("close_notify").size(), 1u);
    }
}

TEST_F(SessionTest, PhoneErrorMessages) {
    // "not_paired" forgets the phone in the file; other codes leave it.
    FakePhone forgetful({.scenario = R"([{"do":"greet"},{"do":"sleep","seconds":0.1},{"do":"error","code":"not_paired"},{"do":"sleep","seconds":2}])"});
    pair(forgetful);
    // Makes sure that the entry was in the file to begin with; without this the check after the
    // session would also pass if nothing had ever been written.
    ASSERT_THAT(paired_file(), HasSubstr(forgetful.fingerprint()));
    auto out = run(forgetful, context());
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(out.status.error().is(ErrorKind::NotPaired));
    // The phone has forgotten this computer, so keeping the entry would make every later
    // connection fail the same way. It goes from memory and from the file, and the user can pair
    // again.
    EXPECT_FALSE(stored(forgetful));
    EXPECT_THAT(paired_file(), ::testing::Not(HasSubstr(forgetful.fingerprint())));
    expect_torn_down(out);

    FakePhone busy({.scenario = R"([{"do":"greet"},{"do":"error","code":"busy","message":"camera\nin use"},{"do":"sleep","seconds":2}])"});
    pair(busy);
    auto other = run(busy, context());
    // Other codes are passed on with the phone's text, in which the line break is escaped.
    EXPECT_EQ(error_text(other.status), "phone error (busy): camera\\nin use");
    EXPECT_TRUE(stored(busy));
}

TEST_F(SessionTest, SilenceAndDroppedConnections) {
    {
        FakePhone phone({.scenario = R"([{"do":"greet"},{"do":"silence"}])"});
        pair(phone);
        auto ctx = context();
        // Longer than the 200 ms between pings, so several go unanswered before the session gives
        // up. Sending alone doesn't keep it alive; something has to come back.
        ctx.timeouts.read = 700ms;
        auto out = run(phone, ctx);
        EXPECT_EQ(error_text(out.status), "phone stopped responding");
        EXPECT_TRUE(out.status.error().is(ErrorKind::LinkEnded));
        EXPECT_GE(out.elapsed, 600ms);
        expect_torn_down(out);
    }
    struct End {
        const char* step;
        const char* error;
    };
    // A lost connection, a proper close and a reset look different on the socket but mean the same
    // to the user, so all three give one text and one kind.
    for (const auto& [end, error] : {End{R"({"do":"drop"})", "phone disconnected"},
                                     End{R"({"do":"close"})", "phone disconnected"},
                                     End{R"({"do":"drop","reset":true})", "phone disconnected"}}) {
        SCOPED_TRACE(end);
        // Sound is started and runs for 0.2 s before the end, so the connection breaks while
        // packets are arriving and not in a quiet moment.
        FakePhone phone({.scenario = std::string(R"([{"do":"greet"},{"do":"audio"},{"do":"sleep","seconds":0.2},)") +
                                     end + "]"});
        pair(phone);
        auto out = run(phone, context());
        EXPECT_EQ(error_text(out.status), error);
        EXPECT_TRUE(!out.status.ok() && out.status.error().is(ErrorKind::LinkEnded));
        expect_torn_down(out);
        EXPECT_GT(out.shared->audio_packets.load(), 0u);  // mid-stream
    }
}

TEST_F(SessionTest, AnotherThreadCanEndTheSession) {
    FakePhone phone({.scenario = R"([{"do":"greet"},{"do":"sleep","seconds":10}])"});
    pair(phone);
    std::thread ender([&] {
        for (int i = 0; i < 500; ++i) {
            // Waits for the phone's state, which shows that the session is past its set-up and
            // inside the message loop. The copy of the session ends with this block.
            if (auto session = slot_.get(); session && session->status_copy().state) {
                // Shutting the link down wakes the thread that is blocked reading from it; the
                // session then ends as if the phone had left.
                tls_shutdown(*session->link);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    auto out = run(phone, context());
    // Joined before the teardown check, since this thread held a reference to the session that
    // would otherwise be counted.
    ender.join();
    EXPECT_EQ(error_text(out.status), "phone disconnected");
    // The phone would have stayed for 10 s, so the session didn't simply wait for it.
    EXPECT_LT(out.elapsed, 5s);
    expect_torn_down(out);
    ASSERT_TRUE(phone.wait_exit(5s));
    EXPECT_EQ(phone.events("eof").size() + phone.events("close_notify").size(), 1u);
}

TEST_F(SessionTest, AnExceptionInTheLoopEndsOnlyThatSessionAfterItsTeardown) {
    FakePhone phone({.scenario = R"([{"do":"greet"},{"do":"sleep","seconds":10}])"});
    pair(phone);
    auto ctx = context();
    // The callback runs on the session's thread, inside the loop. If the exception left that
    // thread, the whole program would end; instead it has to come back as the session's status.
    ctx.on_hello = [](const Hello&) { throw std::bad_alloc(); };
    auto out = run(phone, ctx);
    EXPECT_EQ(error_text(out.status), "the session failed: std::bad_alloc");
    EXPECT_LT(out.elapsed, 5s);
    // The clean-up has to run on this path as well: the slot is emptied and the ping thread has
    // let go of the session.
    expect_torn_down(out);
    ASSERT_TRUE(phone.wait_exit(5s));
    EXPECT_EQ(phone.events("eof").size() + phone.events("close_notify").size(), 1u);
}

// The cases fall into two groups. Frames of a type that the session doesn't handle are dropped,
// and it goes on until the phone closes. Frames it does handle but can't read end it with the
// parser's error, which must not look like a lost connection. The length is checked as well:
// 16777217 bytes is one more than allowed.
TEST_F(SessionTest, GarbageFromThePhoneNeverCrashes) {
    struct Case {
        std::string steps;
        std::string error;  // the whole text, or a prefix when ending with "*"
    };
    const Case cases[] = {
        // Frames that are not ours to handle are dropped; the session goes on.
        {R"({"do":"garbage","count":40},{"do":"garbage","types":[3,18,48,49,50],"count":10},{"do":"state"},
            {"do":"sleep","seconds":0.2},{"do":"close"})",
         "phone disconnected"},
        {R"({"do":"invalid_json","type":4})", "*"},
        {R"({"do":"invalid_json","type":1,"text":"[2]"})", "invalid length 1, expected struct Hello with 6 elements*"},
        {R"({"do":"invalid_json","type":2,"text":""})", "EOF while parsing a value*"},
        {R"({"do":"invalid_json","type":127,"text":"{}"})", "missing field `code`*"},
        {R"({"do":"invalid_json","type":16,"text":"{\"codec\":\"h264\",\"width\":1,\"height\":1,\"fps\":30} x"})",
         "trailing characters*"},
        {R"({"do":"oversized"})", "payload too large: 16777217 bytes"},
        {R"({"do":"raw","hex":"11000000"})", "phone disconnected"},  // a header cut short, then silence and close
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps);
        // Each case is set between a normal greeting and a normal close, so it meets a live
        // session, and one that survives ends with "phone disconnected".
        FakePhone phone({.scenario = R"([{"do":"greet"},{"do":"sleep","seconds":0.1},)" + c.steps +
                                     R"(,{"do":"sleep","seconds":0.3},{"do":"close"}])"});
        pair(phone);
        auto out = run(phone, context());
        ASSERT_FALSE(out.status.ok());
        const std::string text = out.status.error().to_string();
        if (c.error.back() == '*') {
            // The star is cut off and the rest compared as a prefix. A star alone leaves an empty
            // prefix that matches everything, so for that case the three checks below do the work:
            // they rule out that the link merely ended.
            EXPECT_THAT(text, StartsWith(c.error.substr(0, c.error.size() - 1)));
            EXPECT_NE(text, "phone disconnected");
            EXPECT_NE(text, "phone stopped responding");
            EXPECT_FALSE(out.status.error().is(ErrorKind::LinkEnded));
        } else {
            EXPECT_EQ(text, c.error);
        }
        // Whatever the phone sent, the session has to leave as little behind as one that ended
        // normally.
        expect_torn_down(out);
    }
}

}  // namespace
}  // namespace glimmerframe
