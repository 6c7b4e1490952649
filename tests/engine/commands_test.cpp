// Engine commands: against the fake phone in a live session (connected
// through the library as the command-line receiver does) and against the
// settings file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/camera_sender.h"
#include "engine/commands.h"
#include "engine/engine_state.h"
#include "engine/session_media.h"
#include "link/session.h"
#include "link/session_context.h"
#include "engine/status.h"
#include "helpers/fake_phone.h"
#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "media/audio/pipe_source.h"
#include "media/effects.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ordered_json = nlohmann::ordered_json;
using testing::FakePhone;
using testing::FakePhoneOptions;

// Frames the fake phone received, with their JSON members in the order they
// came on the wire.
std::vector<ordered_json> received(const FakePhone& phone, int type) {
    // The log is read afresh on each call, so callers can poll it while the phone is still
    // writing.
    std::vector<ordered_json> out;
    std::ifstream in(phone.log_path());
    for (std::string line; std::getline(in, line);) {
        // With exceptions turned off, a line that is not whole JSON comes back as discarded and is
        // skipped. A half-written last line is thus picked up by a later call.
        auto rec = ordered_json::parse(line, nullptr, false);
        if (!rec.is_discarded() && rec.value("event", "") == "recv" && rec.value("type", -1) == type)
            out.push_back(rec);
    }
    return out;
}

// Polls every 5 ms until the condition holds or the time is up.
template <typename F>
bool eventually(F condition, Clock::duration timeout = 5s) {
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return condition();
}

// Gives each test its own configuration folder, identity and engine handle, with no session
// running. Tests that need one pair the fake phone, call start_session and wait for the greeting;
// TearDown ends whatever is still running.
class EngineCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept for TearDown. An empty optional means the variable was not set, and it is then
        // unset again.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
        // Must come before the identity and settings are loaded, so that the test works in its own
        // folder and not in the user's.
        setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        auto id = load_identity();
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        identity_ = *id;
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        // The fixture keeps and closes the read end; the write end goes to the PipeSource.
        mic_read_ = fds[0];
        handle_ = assemble_engine_handle(default_settings(), std::make_shared<PipeSource>(fds[1]), identity_);
    }

    void TearDown() override {
        // Destroying a joinable std::thread terminates the program, so a session left over by a
        // failed assertion is told to end and then joined.
        if (session_.joinable()) {
            end_current_session(*handle_.link);
            session_.join();
        }
        if (old_config_) setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
        else unsetenv("XDG_CONFIG_HOME");
        if (mic_read_ >= 0) close(mic_read_);
    }

    fs::path settings_file() const { return dir_.path() / "config" / "glimmerframe" / "settings.json"; }

    // Records the phone's fingerprint in the identity that start_session hands to the session, so
    // the phone is already known when it connects.
    void pair(const FakePhone& phone) {
        auto fp = parse_fingerprint(phone.fingerprint());
        ASSERT_TRUE(fp.ok());
        ASSERT_TRUE(add_paired_phone(*identity_->paired_phones, *fp, "Fake Phone", std::nullopt).ok());
    }

    // Runs a session on its own thread, as the session manager will.
    void start_session(const FakePhone& phone, PairingMode mode = PairingMode::not_asked()) {
        // The session thread uses context_ by reference, so it may be changed only while no
        // session runs. A second start must come after wait_session_end has joined the first.
        context_.name = "Fake Phone";
        context_.pairing = std::move(mode);
        context_.identity = identity_;
        context_.timeouts.connect = 2s;
        context_.timeouts.read = 5s;
        context_.timeouts.ping_interval = 200ms;
        context_.timeouts.pairing_code = 10s;
        // Cleared before the thread starts; otherwise wait_session_end would take the end of an
        // earlier session for this one's.
        done_ = false;
        session_ = std::thread([this, port = phone.port()] {
            status_ = run_session(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(port)), session_media({}),
                                  context_, *handle_.link);
            ended_ = Clock::now();
            // Set last: once a reader sees true, status_ and ended_ are written and visible to it.
            done_ = true;
        });
    }

    void wait_until_greeted() {
        // The link can hold a session before the phone has said hello, so both are checked. The
        // ASSERT leaves this helper, not the calling test.
        ASSERT_TRUE(eventually([&] {
            auto s = handle_.link->get();
            return s && s->status_copy().hello.has_value();
        })) << "the session never went live";
    }

    // Waits for the session's end; its outcome.
    bool wait_session_end(Clock::duration timeout = 5s) {
        // On a timeout the thread is left running for TearDown to end. On success it is joined,
        // after which status_ and ended_ can be read and another session started.
        if (!eventually([&] { return done_.load(); }, timeout)) return false;
        session_.join();
        return true;
    }

    // Declared first and so destroyed last: the folder outlives the engine handle and the
    // identity.
    testing::TempDir dir_{"gf-engine-commands"};
    std::optional<std::string> old_config_;
    std::shared_ptr<const Identity> identity_;
    int mic_read_ = -1;
    EngineHandle handle_;
    SessionContext context_;
    std::thread session_;
    std::atomic<bool> done_{false};
    Status status_;
    Clock::time_point ended_;
};

TEST_F(EngineCommandsTest, RequestsReachThePhoneAsTheirFramesInTheOrderMade) {
    FakePhone phone;
    pair(phone);
    start_session(phone);
    wait_until_greeted();

    CameraRequest first;
    first.torch = true;
    first.zoom = 2.5;
    first.camera = "1";
    send_camera_settings(handle_, first);
    ask_for_key_frame(handle_);
    // The key frame request was made second, so once its frame (type 18) has arrived the camera
    // request (type 3) must be there too.
    ASSERT_TRUE(eventually([&] { return received(phone, 18).size() == 1; }));
    auto requests = received(phone, 3);
    ASSERT_EQ(requests.size(), 1u);
    // Only the set fields, in declared order, compact.
    EXPECT_EQ(requests[0]["json"].dump(), R"({"camera":"1","zoom":2.5,"torch":true})");
    // The length counts the JSON text above, 38 bytes. A key frame request has no payload.
    EXPECT_EQ(requests[0]["len"], 38);
    EXPECT_EQ(received(phone, 18)[0]["len"], 0);
    EXPECT_LT(requests[0]["t"].get<double>(), received(phone, 18)[0]["t"].get<double>());

    // Quick zoom changes: never out of order, the last one last.
    for (int i = 1; i <= 50; ++i) {
        // The values run from 0.1 to 5.0. Some may never be sent, since a queued zoom gives way to
        // a newer one, so the checks below rely on order and not on a count of 50.
        CameraRequest zoom;
        zoom.zoom = i / 10.0;
        send_camera_settings(handle_, zoom);
    }
    ASSERT_TRUE(eventually([&] {
        auto r = received(phone, 3);
        return !r.empty() && r.back()["json"].contains("zoom") && r.back()["json"]["zoom"] == 5.0;
    }));
    std::this_thread::sleep_for(200ms);  // nothing may follow the last one
    auto zooms = received(phone, 3);
    // Drops the first request, which also set camera and torch, and leaves those with a zoom
    // alone.
    zooms.erase(zooms.begin());
    ASSERT_FALSE(zooms.empty());
    for (size_t i = 0; i < zooms.size(); ++i) {
        ASSERT_EQ(zooms[i]["json"].size(), 1u);
        if (i > 0) {
            // Strictly greater: a repeated or late value fails as well.
            EXPECT_GT(zooms[i]["json"]["zoom"].get<double>(), zooms[i - 1]["json"]["zoom"].get<double>());
        }
    }
    EXPECT_EQ(zooms.back()["json"]["zoom"], 5.0);
}

// While the writer is held on one request, a queued request is replaced by a
// newer one that sets exactly the same fields, which goes to the end of the
// queue; one that sets other fields, even overlapping ones, is kept.
TEST(CameraRequestSenderTest, AQueuedRequestGivesWayOnlyToOneSettingTheSameFields) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        std::vector<OutgoingRequest> written;
    };
    auto gate = std::make_shared<Gate>();
    // Stands in for writing to the phone: it records the request, then blocks until the gate
    // opens. The wait releases the mutex, so the test can read the count meanwhile. Once open,
    // later requests pass straight through.
    CameraRequestSender sender([gate](SessionShared&, const OutgoingRequest& request) {
        std::unique_lock lock(gate->mutex);
        gate->written.push_back(request);
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    });
    auto session = std::make_shared<SessionShared>(Clock::now(), nullptr, SocketAddress::v4({127, 0, 0, 1}, 9));
    auto written = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->written.size();
    };

    sender.send(session, CameraRequest{.torch = true});
    // From here the writer is held on the torch request, and what is sent next piles up in the
    // queue.
    ASSERT_TRUE(eventually([&] { return written() == 1; })) << "the writer never took the first request";
    // Zoom 2.0 replaces zoom 1.0 and lands behind mirror. Zoom 3.0 also sets torch, and the last
    // size also sets fps, so neither replaces the request it overlaps with.
    for (const CameraRequest& r : {CameraRequest{.zoom = 1.0}, CameraRequest{.mirror = true},
                                   CameraRequest{.zoom = 2.0}, CameraRequest{.zoom = 3.0, .torch = false},
                                   CameraRequest{.width = 1280, .height = 720},
                                   CameraRequest{.width = 1920, .height = 1080, .fps = 30}})
        sender.send(session, r);
    sender.send(session, KeyFrameRequest{});
    {
        std::lock_guard lock(gate->mutex);
        // Changed under the mutex, so the writer cannot miss the notification between testing the
        // gate and going to sleep.
        gate->open = true;
    }
    gate->changed.notify_all();
    // Eight requests were sent and one was replaced, which leaves seven.
    ASSERT_TRUE(eventually([&] { return written() == 7; })) << written();

    const std::vector<CameraRequest> expected = {
        CameraRequest{.torch = true}, CameraRequest{.mirror = true}, CameraRequest{.zoom = 2.0},
        CameraRequest{.zoom = 3.0, .torch = false}, CameraRequest{.width = 1280, .height = 720},
        CameraRequest{.width = 1920, .height = 1080, .fps = 30}};
    std::lock_guard lock(gate->mutex);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // get_if gives null when the variant holds a key frame request, so a wrong order fails
        // here and is not dereferenced.
        const auto* camera = std::get_if<CameraRequest>(&gate->written[i]);
        ASSERT_NE(camera, nullptr) << i;
        EXPECT_EQ(*camera, expected[i]) << i;
    }
    EXPECT_TRUE(std::holds_alternative<KeyFrameRequest>(gate->written.back()));
    session->live = false;
}

TEST_F(EngineCommandsTest, EndingTheSessionAndPostingATarget) {
    // One connection for each of the two sessions started below.
    FakePhone phone({.connections = 2});
    pair(phone);
    start_session(phone);
    wait_until_greeted();
    auto asked = Clock::now();
    end_current_session(*handle_.link);
    ASSERT_TRUE(wait_session_end());
    // Shorter than the 200 ms ping interval, so the end does not wait for the next ping.
    EXPECT_LT(ended_ - asked, 100ms);
    EXPECT_EQ(handle_.link->get(), nullptr);

    // Nothing live: requests vanish and ending does nothing.
    CameraRequest torch;
    torch.torch = true;
    send_camera_settings(handle_, torch);
    ask_for_key_frame(handle_);
    end_current_session(*handle_.link);

    start_session(phone);
    wait_until_greeted();
    // Plants an error for the posted target to clear. Posting must also end the live session,
    // which the wait below checks.
    handle_.state->with([](EngineState& s) { s.last_error = "The phone stopped responding."; });
    post_engine_command(*handle_.state, *handle_.link, Target::phone("Kitchen"));
    ASSERT_TRUE(wait_session_end());
    EngineStatus status = engine_status(handle_);
    EXPECT_EQ(status.target, Target::phone("Kitchen"));
    EXPECT_FALSE(status.last_error);
    EXPECT_FALSE(status.phone);
    // The torch request made while nothing was live never reached the phone.
    EXPECT_TRUE(received(phone, 3).empty());
    EXPECT_TRUE(received(phone, 18).empty());
}

TEST_F(EngineCommandsTest, SearchIfDisconnectedLeavesOtherTargetsAndTheLiveSessionAlone) {
    FakePhone phone;
    pair(phone);
    start_session(phone);
    wait_until_greeted();
    const std::pair<std::optional<Target>, Target> cases[] = {
        {std::nullopt, Target::search()},
        {Target::disconnected(), Target::search()},
        {Target::phone("Kitchen"), Target::phone("Kitchen")},
        {Target::search(), Target::search()},
    };
    for (const auto& [before, after] : cases) {
        // The init capture makes a copy of the structured binding, which a lambda could not
        // capture directly before C++20.
        handle_.state->with([&, before = before](EngineState& s) { s.target = before; });
        search_if_disconnected(*handle_.state);
        EXPECT_EQ(engine_status(handle_).target, after);
    }
    // Leaves time for an unwanted end of the session to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done_.load()) << "the live session ended";
    EXPECT_TRUE(engine_status(handle_).phone.has_value());
}

TEST_F(EngineCommandsTest, ApplyingSettingsRestartsOnlyForOutputChanges) {
    FakePhone phone;
    pair(phone);
    start_session(phone);
    wait_until_greeted();

    Settings look = default_settings();
    look.effects.look = Look::Vivid;
    look.mic_gain_db = 6;
    ASSERT_TRUE(apply_settings(handle_, look).ok());
    // 6 dB is a factor of 10^(6/20), about 1.995. The gain and the look change in the running
    // session, with no restart.
    EXPECT_NEAR(handle_microphone(handle_)->gain.load(), 1.995f, 0.001f);
    EXPECT_EQ(current_effects(*handle_.effects).look, Look::Vivid);
    // Loaded from disk, so this shows that the settings were saved as well as applied.
    EXPECT_EQ(load_settings().effects.look, Look::Vivid);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done_) << "a change of look ended the session";
    EXPECT_FALSE(handle_.state->with([](EngineState& s) { return s.restart_output; }));

    // Starts from the settings already applied, so the decoder is the one difference.
    Settings hw = look;
    hw.hw_decode = true;
    ASSERT_TRUE(apply_settings(handle_, hw).ok());
    ASSERT_TRUE(wait_session_end(2s)) << "a change of decoder left the session running";
    // Ending the session is half of the restart; the flag stays in the state to say that the
    // output has to be set up anew.
    EXPECT_TRUE(handle_.state->with([](EngineState& s) { return s.restart_output && s.settings.hw_decode; }));
}

TEST_F(EngineCommandsTest, CancellingACodeQuestionAnswersNoAndEndsThatSession) {
    // The phone never answers the pairing. The code itself times out after 10 s, so an end within
    // the 3 s allowed below comes from the cancelling.
    FakePhone phone({.scenario = R"([{"do":"pair","answer":"none"}])"});
    auto prompt = std::make_shared<PairingPrompt>();
    // The state and the session share one prompt, and through it the answer from cancel_pairing
    // reaches the session thread.
    handle_.state->with([&](EngineState& s) { s.pairing.value = PairingState::Code{"Fake Phone", prompt}; });
    start_session(phone, PairingMode::code(prompt));
    // Cancels once the code is there to be asked about, not while the session is still connecting.
    ASSERT_TRUE(eventually([&] { return pairing_prompt_snapshot(*prompt).code.has_value(); }));

    cancel_pairing(*handle_.state);
    ASSERT_TRUE(wait_session_end(3s));
    EXPECT_EQ(pairing_prompt_snapshot(*prompt).answer, PairingAnswer::No);
    ASSERT_FALSE(status_.ok());
    EXPECT_TRUE(status_.error().is(ErrorKind::PairingFailed));
    EXPECT_TRUE(handle_.state->with([](EngineState& s) { return s.pairing.is_none(); }));

    // A QR pairing is simply forgotten; with nothing pending nothing happens.
    handle_.state->with([](EngineState& s) { s.pairing.value = QrPairing{"link", Clock::now() + 1min, {}}; });
    cancel_pairing(*handle_.state);
    EXPECT_TRUE(handle_.state->with([](EngineState& s) { return s.pairing.is_none(); }));
    // A second cancel finds nothing pending and must leave the state as it is.
    cancel_pairing(*handle_.state);
    EXPECT_TRUE(handle_.state->with([](EngineState& s) { return s.pairing.is_none(); }));
}

TEST_F(EngineCommandsTest, SettingsAreSavedWhenChangedAndOnlyThen) {
    // The same phone twice writes once; another identifier writes again.
    remember_last_phone(*handle_.state, "Pixel", std::string("p-1"));
    ASSERT_TRUE(fs::exists(settings_file()));
    EXPECT_EQ(load_settings().last_phone, "Pixel");
    // With the file gone, its return would prove a write.
    fs::remove(settings_file());
    remember_last_phone(*handle_.state, "Pixel", std::string("p-1"));
    EXPECT_FALSE(fs::exists(settings_file()));
    // The name is the same but the identifier goes from "p-1" to none, which counts as a change
    // and is stored as none.
    remember_last_phone(*handle_.state, "Pixel", std::nullopt);
    ASSERT_TRUE(fs::exists(settings_file()));
    EXPECT_EQ(load_settings().last_phone_id, std::nullopt);

    // NaN is stored as its sanitised value; without the save flag nothing is written.
    fs::remove(settings_file());
    Effects effects;
    effects.brightness = std::nanf("");
    effects.contrast = 3.0f;
    // The effects are applied even without the save flag; the flag decides about the file alone.
    ASSERT_TRUE(set_effects(*handle_.state, *handle_.effects, effects, false).ok());
    EXPECT_FALSE(fs::exists(settings_file()));
    ASSERT_TRUE(set_effects(*handle_.state, *handle_.effects, effects, true).ok());
    Settings saved = load_settings();
    // NaN becomes 0, and the contrast of 3.0 is cut to 1.0.
    EXPECT_EQ(saved.effects.brightness, 0.0f);
    EXPECT_EQ(saved.effects.contrast, 1.0f);
    // The state holds the sanitised values too; a NaN left in it would make this comparison fail.
    EXPECT_EQ(engine_status(handle_).settings.effects, saved.effects);

    // Posting a target with nothing live changes the target and clears the error.
    handle_.state->with([](EngineState& s) { s.last_error = "x"; });
    post_engine_command(*handle_.state, *handle_.link, Target::disconnected());
    EngineStatus status = engine_status(handle_);
    EXPECT_EQ(status.target, Target::disconnected());
    EXPECT_FALSE(status.last_error);
}

TEST_F(EngineCommandsTest, AFailedSaveIsLoggedAndReturnedByTheUsersActions) {
    // A configuration "folder" that is a file cannot hold settings.json.
    testing::spit(dir_.path() / "not-a-folder", "x");
    // Changed after SetUp, and it still takes effect because the path is looked up at the time of
    // saving. TearDown restores the user's value.
    setenv("XDG_CONFIG_HOME", (dir_.path() / "not-a-folder").c_str(), 1);
    testing::LogCapture log;

    Effects effects;
    effects.look = Look::Warm;
    Status s = set_effects(*handle_.state, *handle_.effects, effects, true);
    ASSERT_FALSE(s.ok());
    // The front of the chain is the outermost context, put before the cause from the file system.
    EXPECT_EQ(s.error().chain().front(), "could not save the settings");
    EXPECT_EQ(engine_status(handle_).settings.effects.look, Look::Warm);  // applied all the same

    Settings settings = default_settings();
    settings.close_to_tray = false;
    EXPECT_FALSE(apply_settings(handle_, settings).ok());
    // As with the effects, a failed save does not undo the change in memory.
    EXPECT_FALSE(engine_status(handle_).settings.close_to_tray);

    remember_last_phone(*handle_.state, "Pixel", std::nullopt);
    // One entry each from set_effects, apply_settings and remember_last_phone. For the last of
    // them the log is the only sign of failure checked here.
    EXPECT_EQ(log.count("could not save the settings"), 3u);
}

}  // namespace
}  // namespace glimmerframe
