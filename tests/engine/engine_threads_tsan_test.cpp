// The engine with all three threads, an announced fake phone streaming its
// sound, and commands posted from another thread for 10 s; built and run
// under ThreadSanitizer by scripts/run-tsan. Video is the concern of
// video_path_tsan_test, which shows the tool GStreamer's locks.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <atomic>
#include <thread>

#include "engine/commands.h"
#include "engine/engine_state.h"
#include "engine/forget_phone.h"
#include "engine/status.h"
#include "engine/virtual_camera.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/mdns_lab.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testkit::MdnsLab;

// The three engine loops share one EngineHandle with a status reader and a command poster. The run
// itself is the check, as ThreadSanitizer reports unsynchronised access; the two expectations at
// the end only prove that sessions really ran meanwhile.
TEST(EngineThreadsTsanTest, CommandsWhileThePhoneStreams) {
    auto lab = MdnsLab::create();  // before any thread starts
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    gst_init(nullptr, nullptr);
    testing::TempDir dir("gf-engine-tsan");
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    auto identity = load_identity();
    ASSERT_TRUE(identity.ok()) << identity.error().to_string();

    testing::FakePhoneOptions o;
    o.connections = 0;
    // The scripted sound lasts 60 s against a run of 10 s, so the script does not run out before
    // the commands have cut sessions short.
    o.scenario = R"([{"do":"greet"},{"do":"audio","seconds":60}])";
    o.launcher = (*lab)->in_peer({});
    o.extra_args = {"--host", MdnsLab::kPeerV4, "--announce", "Fake Phone"};
    testing::FakePhone phone(o);
    auto fp = parse_fingerprint(phone.fingerprint());
    ASSERT_TRUE(fp.ok());
    // Pairing the phone under its real fingerprint beforehand lets a search target dial it; an
    // unpaired phone would be passed over.
    ASSERT_TRUE(add_paired_phone(*(*identity)->paired_phones, *fp, "Fake Phone", std::nullopt).ok());

    Settings settings = default_settings();
    settings.width = 320;
    settings.height = 240;
    settings.fps = 15;
    settings.device = (dir.path() / "no-video-device").string();
    EngineHandle h = assemble_engine_handle(settings, std::string("no microphone"), *identity);
    h.state->with([](EngineState& s) { s.target = Target::search(); });
    testing::StoppableEngineThreads threads(200ms);
    EngineThreads bodies = threads.threads();
    // The lambda takes its own copies of the body and the handle, because the loop variable and
    // this scope's locals may be gone while the thread still runs.
    for (auto* body : {&bodies.discovery, &bodies.session_manager, &bodies.watchdog})
        spawn_engine_thread([b = *body, copy = h] { b(copy); });

    std::atomic<bool> stop{false};
    std::atomic<int> snapshots_with_phone{0};
    std::thread status([&] {
        while (!stop) {
            EngineStatus s = engine_status(h);
            if (s.phone && s.phone->hello) ++snapshots_with_phone;
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread commands([&] {
        Fingerprint unrelated;
        unrelated.bytes.fill(3);
        for (int i = 0; !stop; ++i) {
            // At 10 ms a step, the target changes about every 1.5 s: step 0 posts the search, 150
            // the phone by name, 300 the search again.
            if (i % 150 == 0) post_engine_command(*h.state, *h.link, i % 300 ? Target::phone("Fake Phone") : Target::search());
            if (i % 40 == 0) set_virtual_camera(*h.state, *h.output, i % 80 != 0);
            if (i % 60 == 0) start_qr_pairing(h);
            // Cancelling 30 steps after each start leaves a QR pairing pending for about 300 ms,
            // so both the pending and the empty state meet the other threads.
            if (i % 60 == 30) cancel_pairing(*h.state);
            if (i % 25 == 0) {
                CameraRequest r;
                // Since 25 leaves 1 when divided by 8, successive requests step through the zooms
                // 0, 1, 2 and so on to 7, then 0 again.
                r.zoom = i % 8;
                send_camera_settings(h, r);
            }
            if (i % 90 == 0) (void)forget_paired_phone(h, unrelated);
            if (i % 100 == 0) {
                Effects e;
                e.brightness = static_cast<float>(i % 20) / 10.0f - 1.0f;
                (void)set_effects(*h.state, *h.effects, e, false);
            }
            std::this_thread::sleep_for(10ms);
        }
    });

    std::this_thread::sleep_for(10s);
    // Both helpers are joined before the engine threads are told to stop, so no command or status
    // call comes after that.
    stop = true;
    status.join();
    commands.join();
    threads.stop();
    unsetenv("XDG_CONFIG_HOME");

    // One accepted connection would only show the first session; a second one needs that session
    // to have ended and the phone to be dialled again.
    EXPECT_GE(phone.events("accepted").size(), 2u) << "commands never ended a session";
    EXPECT_GT(snapshots_with_phone.load(), 0) << "no snapshot ever saw the live phone";
    // As in the program, the engine's records live until the process ends:
    // the output pipeline is never torn down under its streaming threads.
    (void)new EngineHandle(h);
}

}  // namespace
}  // namespace glimmerframe
