// The status snapshot taken in a loop while other threads post commands and
// sessions come and go; built and run under ThreadSanitizer by
// scripts/run-tsan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/commands.h"
#include "engine/status.h"
#include "helpers/fake_phone.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;

TEST(EngineConcurrencyTest, StatusWhileCommandsAndSessionsRun) {
    testing::TempDir dir("gf-engine-concurrency");
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    auto identity = load_identity();
    ASSERT_TRUE(identity.ok()) << identity.error().to_string();
    testing::FakePhone phone({.connections = 0});
    auto fp = parse_fingerprint(phone.fingerprint());
    ASSERT_TRUE(fp.ok());
    ASSERT_TRUE(add_paired_phone(*(*identity)->paired_phones, *fp, "Fake Phone", std::nullopt).ok());
    int fds[2];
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
            ++sessions;
            (void)run_session(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone.port())), nullptr, ctx,
                              *h.link);
        }
        runner_done = true;
    });
    std::thread status([&] {
        while (!stop) {
            EngineStatus s = engine_status(clone_engine_handle(h));
            if (s.phone && s.phone->hello) ++snapshots_with_phone;
        }
    });
    std::thread camera([&] {
        for (int i = 0; !stop; ++i) {
            CameraRequest r;
            r.zoom = i % 80 / 10.0;
            send_camera_settings(h, r);
            if (i % 10 == 0) ask_for_key_frame(h);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread panels([&] {
        for (int i = 0; !stop; ++i) {
            Effects e;
            e.brightness = static_cast<float>(i % 20) / 10.0f - 1.0f;
            (void)set_effects(*h.state, *h.effects, e, i % 50 == 0);
            if (i % 7 == 0) start_qr_pairing(h);
            if (i % 11 == 0) cancel_pairing(*h.state);
            if (i % 13 == 0) remember_last_phone(*h.state, i % 2 ? "Fake Phone" : "Other", std::nullopt);
            if (i % 97 == 0) post_engine_command(*h.state, *h.link, i % 2 ? Target::search() : Target::phone("Fake Phone"));
            if (i % 151 == 0) {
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
        end_current_session(*h.link);
        std::this_thread::sleep_for(10ms);
    }
    runner.join();
    unsetenv("XDG_CONFIG_HOME");
    close(fds[0]);

    EXPECT_GE(sessions.load(), 2) << "commands never ended a session";
    EXPECT_GT(snapshots_with_phone.load(), 0) << "no snapshot ever saw the live phone";
}

}  // namespace
}  // namespace glimmerframe
