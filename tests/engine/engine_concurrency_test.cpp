// The status snapshot taken in a loop while other threads post commands and
// sessions come and go, and the session manager's thread while commands
// overtake its connects and camera switches race its rebuilds; built and run
// under ThreadSanitizer by scripts/run-tsan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/commands.h"
#include "engine/engine_state.h"
#include "engine/session_manager.h"
#include "engine/session_media.h"
#include "link/session.h"
#include "link/session_context.h"
#include "engine/status.h"
#include "engine/virtual_camera.h"
#include "helpers/fake_phone.h"
#include "helpers/log_capture.h"
#include "helpers/mdns_lab.h"
#include "helpers/temp_dir.h"
#include "media/audio/pipe_source.h"
#include "media/output_pipeline.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;

// Calls run_session directly and not through a SessionManager, so the posted targets serve here to
// interrupt sessions, not to choose the phone: the runner dials the same address whatever the
// target says.
TEST(EngineConcurrencyTest, StatusWhileCommandsAndSessionsRun) {
    testing::TempDir dir("gf-engine-concurrency");
    // Set before load_identity, which keeps its files under this folder, and before the threads
    // start, because setenv must not run while another thread reads the environment.
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    auto identity = load_identity();
    ASSERT_TRUE(identity.ok()) << identity.error().to_string();
    testing::FakePhone phone({.connections = 0});
    auto fp = parse_fingerprint(phone.fingerprint());
    ASSERT_TRUE(fp.ok());
    ASSERT_TRUE(add_paired_phone(*(*identity)->paired_phones, *fp, "Fake Phone", std::nullopt).ok());
    int fds[2];
    // Nothing reads fds[0], so the pipe may fill up; O_NONBLOCK makes a write then fail instead of
    // blocking the thread that feeds the microphone.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    EngineHandle h = assemble_engine_handle(default_settings(), std::make_shared<PipeSource>(fds[1]), *identity);

    std::atomic<bool> stop{false};
    std::atomic<int> sessions{0}, snapshots_with_phone{0};
    std::atomic<bool> runner_done{false};

    // Sessions back to back, as the session manager runs them.
    std::thread runner([&] {
        SessionContext ctx;
        ctx.name = "Fake Phone";
        ctx.identity = *identity;
        ctx.timeouts.ping_interval = 50ms;
        while (!stop) {
            // Counted before the call, so a count of 2 means that the first run_session has
            // returned.
            ++sessions;
            (void)run_session(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone.port())),
                              session_media({}), ctx, *h.link);
        }
        runner_done = true;
    });
    std::thread status([&] {
        while (!stop) {
            EngineStatus s = engine_status(h);
            if (s.phone && s.phone->hello) ++snapshots_with_phone;
        }
    });
    std::thread camera([&] {
        for (int i = 0; !stop; ++i) {
            CameraRequest r;
            // The integer remainder comes first: i = 83 gives 3 and a zoom of 0.3, and the values
            // run from 0.0 to 7.9.
            r.zoom = i % 80 / 10.0;
            send_camera_settings(h, r);
            if (i % 10 == 0) ask_for_key_frame(h);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread panels([&] {
        for (int i = 0; !stop; ++i) {
            Effects e;
            // Runs from -1.0 at i % 20 = 0 to 0.9 at 19.
            e.brightness = static_cast<float>(i % 20) / 10.0f - 1.0f;
            (void)set_effects(*h.state, *h.effects, e, i % 50 == 0);
            // The periods 7, 11, 13, 97 and 151 are primes, so the calls drift against each other:
            // a pairing start and a cancel fall in the same step once in 77.
            if (i % 7 == 0) start_qr_pairing(h);
            if (i % 11 == 0) cancel_pairing(*h.state);
            if (i % 13 == 0) remember_last_phone(*h.state, i % 2 ? "Fake Phone" : "Other", std::nullopt);
            if (i % 97 == 0) post_engine_command(*h.state, *h.link, i % 2 ? Target::search() : Target::phone("Fake Phone"));
            if (i % 151 == 0) {
                // Changes one field of a fresh snapshot and hands the whole record back; at i =
                // 151 the gain becomes 151 % 24 = 7 dB.
                Settings s = engine_status(h).settings;
                s.mic_gain_db = static_cast<float>(i % 24);
                (void)apply_settings(h, s);
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto* t : {&status, &camera, &panels}) t->join();
    // The runner leaves after the session it is in.
    while (!runner_done) {
        // Repeated because the runner may have read stop just before it was set and may open one
        // more session after the first of these calls.
        end_current_session(*h.link);
        std::this_thread::sleep_for(10ms);
    }
    runner.join();
    unsetenv("XDG_CONFIG_HOME");
    // Closed after the sessions are over: a write to a pipe without a reader raises SIGPIPE.
    close(fds[0]);

    EXPECT_GE(sessions.load(), 2) << "commands never ended a session";
    EXPECT_GT(snapshots_with_phone.load(), 0) << "no snapshot ever saw the live phone";
}

// The session manager's own thread with real sessions and outputs while
// another thread changes the target, asks for rebuilds and switches the
// virtual camera: connects are overtaken in their handshake and in their
// code question, and switches race the publication of new outputs and the
// watchdog's retries (a `sleep` holds the stand-in device).
TEST(EngineConcurrencyTest, CommandsOvertakeConnectsAndSwitchesRaceRebuilds) {
    gst_init(nullptr, nullptr);
    testing::TempDir dir("gf-engine-overtake");
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    auto identity = load_identity();
    ASSERT_TRUE(identity.ok()) << identity.error().to_string();
    // Paired below, so its connect is held up by the 0.2 s handshake delay alone; the asker
    // further down stays unpaired and brings up the code question.
    testing::FakePhone slow({.scenario = R"([{"do":"greet"}])", .connections = 0,
                             .extra_args = {"--handshake-delay", "0.2"}});
    auto fp = parse_fingerprint(slow.fingerprint());
    ASSERT_TRUE(fp.ok());
    ASSERT_TRUE(add_paired_phone(*(*identity)->paired_phones, *fp, "Slow Phone", std::nullopt).ok());
    testing::FakePhone asker({.scenario = R"([{"do":"pair"},{"do":"greet"}])", .connections = 0});
    auto at = [](const testing::FakePhone& p) { return SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(p.port())); };

    testing::spit(dir.path() / "loopback-file", "");
    const std::string device = (dir.path() / "video10").string();
    std::filesystem::create_symlink(dir.path() / "loopback-file", device);
    // The shell takes the argument after the script as $0, so descriptor 3 opens the device path;
    // exec then puts sleep in the shell's place with that descriptor still open.
    auto holder = testkit::Child::spawn({"sh", "-c", "exec sleep 600 3<\"$0\"", device});
    ASSERT_TRUE(holder.ok());

    Settings settings = default_settings();
    settings.width = 320;
    settings.height = 240;
    settings.fps = 15;
    settings.device = device;
    EngineHandle h = assemble_engine_handle(settings, std::string("no microphone"), *identity);
    h.state->with([&](EngineState& s) { s.target = Target::address(at(slow)); });
    testing::LogCapture log;

    std::atomic<bool> stop{false};
    std::atomic<bool> manager_done{false};
    // Outputs without GStreamer's streaming threads, whose hand-offs at
    // teardown happen inside GStreamer where the tool cannot see them; the
    // virtual-camera sink is real and fails on the stand-in device.
    SessionManagerSeams seams = default_session_manager_seams(h);
    seams.start_output = [](const OutputTarget& target,
                            const Settings& s) -> Result<std::shared_ptr<OutputPipeline>> {
        auto output = std::make_shared<OutputPipeline>();
        output->width = s.width;
        output->height = s.height;
        output->fps = s.fps;
        GF_TRY_VOID(output->restart_virtual_camera(target));
        return output;
    };
    std::thread manager([&, copy = h] {
        SessionManager m(copy, seams);
        while (!stop) m.pass();
        manager_done = true;
    });
    std::jthread watchdog(
        [copy = h](std::stop_token st) { camera_watchdog(copy, 50ms, std::move(st)); });
    std::thread status([&] {
        while (!stop) {
            (void)engine_status(h);
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread commands([&] {
        for (int i = 0; !stop; ++i) {
            // Step 0 dials the slow phone and step 2 the asker; the sleeps between them, 150 ms
            // and 60 ms, add up to 210 ms, close to the 200 ms handshake delay. Step 4
            // disconnects, and the odd steps leave the target alone.
            switch (i % 6) {
                case 0: post_engine_command(*h.state, *h.link, Target::address(at(slow))); break;
                case 2: post_engine_command(*h.state, *h.link, Target::address(at(asker))); break;
                case 4: post_engine_command(*h.state, *h.link, Target::disconnected()); break;
                default: break;
            }
            if (i % 9 == 0) {
                Settings changed = engine_status(h).settings;
                changed.fps = changed.fps == 15 ? 10 : 15;
                (void)apply_settings(h, changed);
            }
            // The last argument alternates: false at i = 1, 9 and 17, true at 5, 13 and 21.
            if (i % 4 == 1) set_virtual_camera(*h.state, *h.output, i % 8 != 1);
            std::this_thread::sleep_for(i % 3 == 0 ? 150ms : 60ms);
        }
    });

    std::this_thread::sleep_for(6s);
    stop = true;
    commands.join();
    status.join();
    // The manager reads stop between passes, and a pass may be waiting at the code question or
    // inside a session, so both are ended again and again until it leaves.
    while (!manager_done) {
        cancel_pairing(*h.state);
        end_current_session(*h.link);
        std::this_thread::sleep_for(10ms);
    }
    manager.join();
    // Stopped before the checks, so that no retry changes the pipeline or the status between the
    // two reads.
    watchdog.request_stop();
    watchdog.join();
    unsetenv("XDG_CONFIG_HOME");

    EXPECT_GE(log.count("stopped connecting to"), 1u) << "no connect was overtaken";
    // The status describes the pipeline in the slot.
    auto output = h.output->get();
    ASSERT_TRUE(output);
    // An ASSERT in this lambda leaves the lambda alone, not the test.
    h.state->with([&](EngineState& s) {
        ASSERT_TRUE(s.camera_status);
        const bool off = std::holds_alternative<VirtualCameraStatus::Off>(s.camera_status->value);
        EXPECT_EQ(off, s.camera_off);
        if (s.camera_off) {
            EXPECT_FALSE(output->has_virtual_camera());
        }
    });
}

}  // namespace
}  // namespace glimmerframe
