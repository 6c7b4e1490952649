// Engine start with private XDG folders and a real private PulseAudio daemon.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "engine/engine_state.h"
#include "helpers/scoped_env.h"
#include "engine/commands.h"
#include "engine/status.h"
#include "helpers/log_capture.h"
#include "helpers/pulse_daemon.h"
#include "helpers/temp_dir.h"
#include "media/audio/pipe_source.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one test.
using testing::ScopedEnv;

// Thread bodies that report where they ran and with which records.
struct ThreadProbe {
    // A promise takes one value and gives out one future, so a probe serves a single engine start
    // and a single check.
    std::promise<std::pair<std::thread::id, EngineHandle>> discovery, session_manager, watchdog;

    // The bodies hold references to the promises, so the probe has to outlive the threads that run
    // them.
    EngineThreads threads() {
        auto report = [](std::promise<std::pair<std::thread::id, EngineHandle>>& p) {
            return [&p](EngineHandle h) { p.set_value({std::this_thread::get_id(), h}); };
        };
        return {report(discovery), report(session_manager), report(watchdog)};
    }

    // Waits at most 5 s for each body, then compares the shared records: equal state, link and
    // output mean that the thread's copy of the handle works on the same engine. A failed ASSERT
    // returns from this method but doesn't end the test.
    void expect_ran_off_this_thread(const EngineHandle& h) {
        for (auto* p : {&discovery, &session_manager, &watchdog}) {
            auto f = p->get_future();
            ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
            auto [id, copy] = f.get();
            EXPECT_NE(id, std::this_thread::get_id());
            EXPECT_EQ(copy.state, h.state);
            EXPECT_EQ(copy.link, h.link);
            EXPECT_EQ(copy.output, h.output);
        }
    }
};

TEST(EngineStartTest, CreatesTheMicrophoneWithItsGainAndTheTargetFromTheSettings) {
    testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.started()) << "pulseaudio did not start";
    testing::TempDir dir("gf-engine-start");
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());

    // Both gains lie outside what the microphone takes. The expected factor for 30 dB is 10^1.2 =
    // 15.85, which is 10^(24/20) or 24 dB, and for -6 dB it is 1.0 or 0 dB; the settings in the
    // status keep the values as given.
    struct Row {
        float gain_db;
        bool auto_connect;
        float gain;
        Target target;
    } rows[] = {
        {30.0f, true, static_cast<float>(std::pow(10.0, 1.2)), Target::search()},
        {-6.0f, false, 1.0f, Target::disconnected()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.gain_db);
        Settings settings = default_settings();
        settings.mic_gain_db = row.gain_db;
        settings.auto_connect = row.auto_connect;
        ThreadProbe probe;
        EngineHandle h = engine_start(settings, probe.threads());
        probe.expect_ran_off_this_thread(h);

        auto sources = daemon.source_names();
        EXPECT_NE(std::find(sources.begin(), sources.end(), "glimmerframe_mic"), sources.end());
        EXPECT_EQ(daemon.pipe_source_modules().size(), 1u);  // a second start reuses the module
        ASSERT_TRUE(handle_microphone(h));
        EXPECT_FLOAT_EQ(handle_microphone(h)->gain.load(), row.gain);
        ASSERT_TRUE(handle_identity(h));
        EXPECT_TRUE(fs::exists(dir.path() / "config" / "glimmerframe" / "identity.pem"));

        EngineStatus status = engine_status(h);
        EXPECT_EQ(status.target, row.target);
        EXPECT_EQ(status.camera_status, VirtualCameraStatus{});  // Starting
        EXPECT_TRUE(status.phones.empty());
        EXPECT_FALSE(status.phone);
        EXPECT_FALSE(status.microphone_error);
        EXPECT_EQ(status.pairing, PairingStatus{});
        EXPECT_EQ(status.settings, settings);
        // The record holds no camera status yet; the snapshot above fills the gap with Starting.
        EXPECT_TRUE(h.state->with([](EngineState& s) {
            return s.failed_addresses.empty() && !s.camera_status && !s.restart_output && !s.camera_off;
        }));
    }
}

// Two failures at once: engine_start must still return a usable handle, with a text in the place
// of the microphone and of the identity that says why each is missing.
TEST(EngineStartTest, RunsWithoutPactlAndWithADamagedIdentity) {
    testing::TempDir dir("gf-engine-start");
    ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
    // Points at a folder that doesn't exist, so the search for pactl ends in the "No such file or
    // directory" that the expected text quotes.
    ScopedEnv path("PATH", (dir.path() / "empty").string());
    const fs::path pem = dir.path() / "config" / "glimmerframe" / "identity.pem";
    fs::create_directories(pem.parent_path());
    testing::spit(pem, "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
    // Kept to prove further down that a damaged identity is left as it is and not replaced by a
    // new one.
    const std::string before = testing::slurp(pem);
    // In place before engine_start, which logs both failures.
    testing::LogCapture log;

    ThreadProbe probe;
    EngineHandle h = engine_start(default_settings(), probe.threads());
    probe.expect_ran_off_this_thread(h);

    const std::string mic_text = "pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio";
    ASSERT_TRUE(std::holds_alternative<std::string>(h.microphone));
    EXPECT_EQ(std::get<std::string>(h.microphone), mic_text);
    EXPECT_TRUE(log.contains("no virtual microphone: " + mic_text));

    ASSERT_TRUE(std::holds_alternative<std::string>(h.identity));
    const std::string& id_text = std::get<std::string>(h.identity);
    EXPECT_EQ(id_text.rfind("Glimmer Frame couldn't set up this computer's encryption key: ", 0), 0u) << id_text;
    // The reason after the fixed prefix isn't pinned down, but it must not be empty.
    EXPECT_GT(id_text.size(), std::string("Glimmer Frame couldn't set up this computer's encryption key: ").size());
    EXPECT_TRUE(log.contains("no pairing identity: "));
    EXPECT_EQ(testing::slurp(pem), before);

    // The engine still answers: no microphone in the status, no pairing
    // without an identity.
    EngineStatus status = engine_status(h);
    EXPECT_EQ(status.microphone_error, mic_text);
    EXPECT_TRUE(status.paired.empty());
    start_qr_pairing(h);
    EXPECT_EQ(engine_status(h).pairing, PairingStatus{});
}

}  // namespace
}  // namespace glimmerframe
