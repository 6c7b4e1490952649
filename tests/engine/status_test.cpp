// The status snapshot over hand-built engine states with a fixed clock.
#include <gtest/gtest.h>

#include <functional>

#include "engine/engine_state.h"
#include "engine/status.h"
#include "helpers/engine_status_builder.h"
#include "helpers/temp_dir.h"
#include "link/session_status.h"
#include "media/audio/pipe_source.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testing::EngineStatusBuilder;
using testing::greeted_phone;
using Clock = std::chrono::steady_clock;

// Compares engine_status() with expected snapshots for engine states put together by hand. In the
// table test, each row gets a newly assembled EngineHandle, changes it through arrange, describes
// the expected result on an EngineStatusBuilder through expect, and the two are compared for
// equality. One time point per row goes to arrange, expect and engine_status(), so ages and
// remaining times come out exact. The second test loads paired phones from a file and shows that
// they are listed only once the handle has an identity.
const SocketAddress kPhoneAddress = SocketAddress::v4({192, 168, 1, 20}, 7310);

// The phone list is filled in while the Identity is still mutable; the handle takes it as a
// pointer to const.
std::shared_ptr<const Identity> identity_with(std::vector<PairedPhone> phones) {
    auto id = std::make_shared<Identity>();
    id->paired_phones = std::make_shared<PairedPhones>(std::nullopt, std::move(phones));
    return id;
}

struct Row {
    const char* name;
    // Must run before the snapshot and place every time relative to the given now, because a
    // second clock reading would shift the exact limits tested below.
    std::function<void(EngineHandle&, Clock::time_point now)> arrange;
    std::function<void(EngineStatusBuilder&, Clock::time_point now)> expect;
};

TEST(EngineStatusTest, SnapshotOfHandBuiltStates) {
    const PairedPhone pixel{"AAAA", "Pixel", "p-1"};
    // A session that started at `now`.
    auto live_session = [](EngineHandle& h, Clock::time_point now, std::optional<Clock::time_point> skip) {
        auto s = std::make_shared<SessionShared>(now, nullptr, kPhoneAddress);
        // The hello comes from the same helper as the expected phone in counted, so both sides
        // agree on it.
        s->update_status([](SessionStatus& st) { st.hello = greeted_phone("Pixel", kPhoneAddress).hello; });
        // These four counters must stay equal to the ones in counted; change them together.
        s->frames = 120;
        s->dropped = 3;
        s->video_bytes = 45678;
        s->audio_packets = 9;
        if (skip) s->note_skip(*skip);
        h.link->set(s);
    };
    // Expected counterpart of live_session. It leaves skipped_recently untouched, so a row that
    // expects a recent skip has to set it itself.
    auto counted = [](Clock::time_point now) {
        PhoneStatus p = greeted_phone("Pixel", kPhoneAddress);
        p.started = now;
        p.frames_decoded = 120;
        p.frames_dropped = 3;
        p.video_bytes = 45678;
        p.audio_packets = 9;
        return p;
    };

    const Row rows[] = {
        {"right after start: Starting, nothing live, the microphone's error",
         [](EngineHandle&, Clock::time_point) {},
         [](EngineStatusBuilder& b, Clock::time_point) {
             // The same text is handed to assemble_engine_handle in the loop below, so each row
             // that keeps that microphone expects it word for word. Only the last row replaces the
             // microphone and drops the error.
             b.microphone_error("pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio");
         }},
        {"state fields are copied",
         [](EngineHandle& h, Clock::time_point) {
             h.state->with([](EngineState& s) {
                 s.target = Target::address(kPhoneAddress);
                 s.connecting_to = "Pixel";
                 s.last_error = "The phone stopped responding.";
                 s.camera_status = VirtualCameraStatus{VirtualCameraStatus::InUse{"Zoom holds the camera."}};
                 FoundPhone a, b;
                 a.name = "Alpha";
                 b.name = "Beta";
                 s.phones = {a, b};
                 // This field and restart_output have no matching call in the expectation below.
                 s.failed_addresses = {kPhoneAddress};
                 s.restart_output = true;
             });
         },
         [](EngineStatusBuilder& b, Clock::time_point) {
             FoundPhone a, c;
             a.name = "Alpha";
             c.name = "Beta";
             // The phones are added in the reverse of their order in the state, Beta before Alpha,
             // and the built status must still equal the snapshot.
             b.microphone_error("pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio")
                 .target(Target::address(kPhoneAddress))
                 .connecting_to("Pixel")
                 .last_error("The phone stopped responding.")
                 .camera({VirtualCameraStatus::InUse{"Zoom holds the camera."}})
                 .found(c)
                 .found(a);
         }},
        {"a skip just under 30 s ago is recent",
         [&](EngineHandle& h, Clock::time_point now) { live_session(h, now, now - 30s + 1ms); },
         [&](EngineStatusBuilder& b, Clock::time_point now) {
             PhoneStatus p = counted(now);
             // The skip is 29.999 s old here. With the next row's 30.001 s it brackets the limit
             // by 1 ms on each side; exactly 30 s is not covered.
             p.skipped_recently = true;
             b.microphone_error("pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio")
                 .connected(p);
         }},
        {"a skip just over 30 s ago is not",
         [&](EngineHandle& h, Clock::time_point now) { live_session(h, now, now - 30s - 1ms); },
         [&](EngineStatusBuilder& b, Clock::time_point now) {
             b.microphone_error("pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio")
                 .connected(counted(now));
         }},
        {"a pending QR pairing shows its time left, an expired one zero",
         [](EngineHandle& h, Clock::time_point now) {
             // The deadline is absolute while the snapshot reports a duration: (now + 90s) - now
             // gives exactly 90s.
             h.state->with([&](EngineState& s) { s.pairing.value = QrPairing{"glimmerframe://pair?v=2", now + 90s, {}}; });
         },
         [](EngineStatusBuilder& b, Clock::time_point) {
             b.microphone_error("pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio")
                 .qr_pairing("glimmerframe://pair?v=2", 90s);
         }},
        {"an expired QR pairing not yet cleared gives zero",
         [](EngineHandle& h, Clock::time_point now) {
             // Deadline minus now would be -1 ms. The snapshot must report 0s instead of a
             // negative time, and still show the pairing.
             h.state->with([&](EngineState& s) { s.pairing.value = QrPairing{"glimmerframe://pair?v=2", now - 1ms, {}}; });
         },
         [](EngineStatusBuilder& b, Clock::time_point) {
             b.microphone_error("pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio")
                 .qr_pairing("glimmerframe://pair?v=2", 0s);
         }},
        {"a code question before the phone answered has no code",
         [](EngineHandle& h, Clock::time_point) {
             h.state->with([&](EngineState& s) {
                 // The prompt is newly made and nothing has answered it, so the expectation
                 // carries just the phone's name.
                 s.pairing.value = PairingState::Code{"Pixel", std::make_shared<PairingPrompt>()};
             });
         },
         [](EngineStatusBuilder& b, Clock::time_point) {
             b.microphone_error("pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio")
                 .code_question("Pixel");
         }},
        {"with an identity its paired phones are listed",
         [&](EngineHandle& h, Clock::time_point) {
             h.identity = identity_with({pixel});
             // A real source takes the place of the error text, so this row expects no microphone
             // error.
             h.microphone = std::make_shared<PipeSource>(-1);
         },
         [&](EngineStatusBuilder& b, Clock::time_point) { b.paired(pixel); }},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Assembled anew for each row, so nothing an earlier row arranged can leak into the next.
        EngineHandle h = assemble_engine_handle(
            default_settings(), std::string("pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio"),
            std::string("Glimmer Frame couldn't set up this computer's encryption key: bad key"));
        const auto now = Clock::now();
        row.arrange(h, now);
        EngineStatusBuilder want;
        row.expect(want, now);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the trace above
        // names the row that failed.
        EXPECT_EQ(engine_status(h, now), want.build());
    }
}

TEST(EngineStatusTest, NoIdentityListsNoPairedPhonesEvenWhenTheFileHasSome) {
    testing::TempDir dir;
    testing::spit(dir.path() / "paired-phones.json",
                  R"([{"fingerprint": ")" + Fingerprint{}.to_string() + R"(", "name": "Pixel"}])");
    auto stored = load_paired_phones(dir.path() / "paired-phones.json");
    // Without this check, an empty list below could simply mean that the file failed to load.
    ASSERT_EQ(paired_phone_list(*stored).size(), 1u);

    Settings settings = default_settings();
    // With auto-connect off, the target is expected to start as disconnected.
    settings.auto_connect = false;
    EngineHandle h = assemble_engine_handle(settings, std::make_shared<PipeSource>(-1),
                                            std::string("Glimmer Frame couldn't set up this computer's encryption key: x"));
    EngineStatus status = engine_status(h);
    EXPECT_TRUE(status.paired.empty());
    EXPECT_EQ(status.target, Target::disconnected());
    EXPECT_FALSE(status.microphone_error);

    // Uses the very list loaded above, so the identity is the only thing that differs between the
    // two snapshots.
    auto id = std::make_shared<Identity>();
    id->paired_phones = stored;
    h.identity = std::shared_ptr<const Identity>(id);
    // The handle was changed after the first snapshot, so this also shows that the identity is
    // looked up on each call.
    EXPECT_EQ(engine_status(h).paired.size(), 1u);
}

}  // namespace
}  // namespace glimmerframe
