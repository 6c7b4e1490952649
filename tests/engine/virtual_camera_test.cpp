// The virtual camera against a stand-in device: a regular file (so v4l2sink
// cannot use it) reached through a symbolic link and held open by a child
// `sleep`; real GStreamer pipelines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/engine_state.h"
#include "engine/session_manager.h"
#include "engine/virtual_camera.h"
#include "helpers/log_capture.h"
#include "helpers/mdns_lab.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "media/output_pipeline.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testkit::Child;

class VirtualCameraTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override {
        file_ = dir_.path() / "loopback-file";
        testing::spit(file_, "");
        device_ = (dir_.path() / "video10").string();
        std::filesystem::create_symlink(file_, device_);
    }

    // A `sleep` holding the device open through the link.
    std::unique_ptr<Child> holder() {
        auto child = Child::spawn({"sh", "-c", "exec sleep 600 3<\"$0\"", device_});
        EXPECT_TRUE(child.ok());
        if (!child.ok()) return nullptr;
        const std::string comm = "/proc/" + std::to_string((*child)->pid()) + "/comm";
        EXPECT_TRUE(testing::wait_until([&] { return testing::slurp(comm) == "sleep\n"; }, 5000ms));
        return std::move(*child);
    }

    EngineHandle handle(const std::string& device) {
        Settings settings = default_settings();
        settings.device = device;
        settings.width = 320;
        settings.height = 240;
        settings.fps = 15;
        return assemble_engine_handle(settings, std::string("no microphone"), std::string("no identity"));
    }

    // One session-manager pass with the real output pipeline and nothing to dial.
    void build_output(const EngineHandle& h) {
        SessionManagerSeams seams = default_session_manager_seams(h);
        seams.sleep = [](std::chrono::steady_clock::duration) {};
        SessionManager(h, seams).pass();
        ASSERT_TRUE(h.output->get());
    }

    std::optional<VirtualCameraStatus> status(const EngineHandle& h) {
        return h.state->with([](EngineState& s) { return s.camera_status; });
    }

    testing::TempDir dir_{"gf-virtual-camera"};
    std::filesystem::path file_;
    std::string device_;
};

TEST_F(VirtualCameraTest, HolderIsNamedOnceAndThisProcessNever) {
    auto first = holder();
    auto second = holder();
    // This process holds it as well, and must not be listed.
    const int own = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    testing::LogCapture log;
    const Error error = Error::message("Device is busy").context("starting the virtual camera");

    VirtualCameraStatus held = find_camera_users(OutputTarget::v4l2(device_), error);
    EXPECT_EQ(held, VirtualCameraStatus{VirtualCameraStatus::InUse{camera_in_use_text("sleep")}});
    EXPECT_NE(camera_in_use_text("sleep").find("Programs using the camera: sleep. Turn off"), std::string::npos);
    EXPECT_TRUE(log.contains(device_ + " is held by sleep: starting the virtual camera: Device is busy"));

    first.reset();
    second.reset();
    const VirtualCameraStatus not_loaded{
        VirtualCameraStatus::NotLoaded{"could not start the virtual camera: starting the virtual camera: Device is busy"}};
    EXPECT_EQ(find_camera_users(OutputTarget::v4l2(device_), error), not_loaded);
    EXPECT_EQ(find_camera_users(OutputTarget::v4l2((dir_.path() / "gone").string()), error), not_loaded);
    EXPECT_EQ(find_camera_users(OutputTarget::null(), error), not_loaded);
    close(own);
}

TEST_F(VirtualCameraTest, SessionManagerFallsBackToPreviewAndNamesTheHolder) {
    auto sleeper = holder();
    EngineHandle h = handle(device_);
    build_output(h);
    EXPECT_EQ(status(h), VirtualCameraStatus{VirtualCameraStatus::InUse{camera_in_use_text("sleep")}});
    EXPECT_FALSE(h.output->get()->has_virtual_camera());  // preview only

    EngineHandle missing = handle((dir_.path() / "video11").string());
    build_output(missing);
    EXPECT_EQ(status(missing), VirtualCameraStatus{VirtualCameraStatus::NotLoaded{
                                   (dir_.path() / "video11").string() + " does not exist; the virtual camera isn't loaded"}});
}

TEST_F(VirtualCameraTest, SwitchingOffAndOn) {
    EngineHandle h = handle((dir_.path() / "video11").string());
    // Without an output only the wish changes.
    set_virtual_camera(*h.state, *h.output, false);
    EXPECT_TRUE(h.state->with([](EngineState& s) { return s.camera_off; }));
    EXPECT_EQ(status(h), std::nullopt);
    set_virtual_camera(*h.state, *h.output, true);
    EXPECT_FALSE(h.state->with([](EngineState& s) { return s.camera_off; }));

    build_output(h);  // device missing: NotLoaded
    set_virtual_camera(*h.state, *h.output, false);
    EXPECT_EQ(status(h), VirtualCameraStatus{VirtualCameraStatus::Off{}});
    // Off twice: nothing changes, even a status set meanwhile stays.
    h.state->with([](EngineState& s) { s.camera_status = VirtualCameraStatus{VirtualCameraStatus::NotLoaded{"x"}}; });
    set_virtual_camera(*h.state, *h.output, false);
    EXPECT_EQ(status(h), VirtualCameraStatus{VirtualCameraStatus::NotLoaded{"x"}});

    set_virtual_camera(*h.state, *h.output, true);
    EXPECT_EQ(status(h), VirtualCameraStatus{VirtualCameraStatus::NotLoaded{
                             (dir_.path() / "video11").string() + " does not exist; the virtual camera isn't loaded"}});
    EXPECT_FALSE(h.state->with([](EngineState& s) { return s.camera_off; }));

    // On while Running: nothing is restarted.
    h.state->with([&](EngineState& s) { s.camera_status = VirtualCameraStatus{VirtualCameraStatus::Running{device_}}; });
    set_virtual_camera(*h.state, *h.output, true);
    EXPECT_EQ(status(h), VirtualCameraStatus{VirtualCameraStatus::Running{device_}});
}

TEST_F(VirtualCameraTest, WatchdogRetriesWhileHeldAndStopsWhenSwitchedOff) {
    auto sleeper = holder();
    EngineHandle h = handle(device_);
    build_output(h);
    ASSERT_EQ(status(h), VirtualCameraStatus{VirtualCameraStatus::InUse{camera_in_use_text("sleep")}});

    testing::LogCapture log;
    const std::string retry = device_ + " is held by sleep";
    const auto started = std::chrono::steady_clock::now();
    std::jthread watchdog(
        [copy = h](std::stop_token stop) { camera_watchdog(copy, 200ms, std::move(stop)); });
    ASSERT_TRUE(testing::wait_until([&] { return log.count(retry) >= 3; }, 10000ms));
    const size_t retries = log.count(retry);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Never more often than once per period: the n-th retry comes after n periods.
    EXPECT_LE(retries, static_cast<size_t>(elapsed / 200ms));
    EXPECT_EQ(status(h), VirtualCameraStatus{VirtualCameraStatus::InUse{camera_in_use_text("sleep")}});

    set_virtual_camera(*h.state, *h.output, false);
    EXPECT_EQ(status(h), VirtualCameraStatus{VirtualCameraStatus::Off{}});
    const size_t at_off = log.count(retry);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log.count(retry), at_off);

    // Asked to stop, it ends; nothing of this test runs on after it.
    watchdog.request_stop();
    watchdog.join();
}

// An output pipeline whose drop takes as long as a frame processor joining
// a model load.
struct SlowToDropOutput : OutputPipeline {
    std::atomic<bool>* dropping;
    std::atomic<bool>* dropped;
    SlowToDropOutput(std::atomic<bool>* dropping, std::atomic<bool>* dropped) : dropping(dropping), dropped(dropped) {}
    ~SlowToDropOutput() override {
        dropping->store(true);
        std::this_thread::sleep_for(1s);
        dropped->store(true);
    }
};

TEST_F(VirtualCameraTest, ASlowDropOfTheOldOutputDoesNotHoldASwitch) {
    EngineHandle h = handle((dir_.path() / "video11").string());
    std::atomic<bool> dropping{false}, dropped{false};
    h.output->set(std::make_shared<SlowToDropOutput>(&dropping, &dropped));

    std::thread rebuild([&] {
        release_output(*h.output);
        // The device is let go before a new pipeline may open it.
        EXPECT_TRUE(dropped.load());
    });
    ASSERT_TRUE(testing::wait_until([&] { return dropping.load(); }, 5000ms));
    const auto asked = std::chrono::steady_clock::now();
    set_virtual_camera(*h.state, *h.output, false);
    const auto waited = std::chrono::steady_clock::now() - asked;
    rebuild.join();
    RecordProperty("switch_wait_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    // One frame is 33 ms; the loaded machine gets a wide margin, still well
    // under the drop's second.
    EXPECT_LT(waited, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_TRUE(h.state->with([](EngineState& s) { return s.camera_off; }));
    EXPECT_FALSE(h.output->get());
}

}  // namespace
}  // namespace glimmerframe
