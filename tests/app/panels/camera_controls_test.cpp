// The camera controls against the fake phone: each click or slider release
// puts exactly its partial request on the wire, and the controls show the
// phone's next State. The App runs with the engine's threads, connected by
// address to the fake phone, which was paired beforehand.
#include "app/panels/camera_controls.h"

#include <chrono>
#include <string>
#include <thread>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "app/panels/panel_fixture.h"
#include "engine/commands.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/pulse_daemon.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ScopedEnv;

// Balanced and Fast can be filmed, Best (4K at 60) cannot.
constexpr const char* kScenario = R"([
  {"do": "wait_frame", "type": 1, "timeout": 60},
  {"do": "hello"},
  {"do": "capabilities", "audio": false, "bitrate": null, "cameras": [
     {"id": "0", "name": "Back Camera", "position": "back", "lens": "wide", "zoom": {"min": 1.0, "max": 8.0},
      "formats": [{"width": 1280, "height": 720, "fps": [30]}, {"width": 1920, "height": 1080, "fps": [30, 60]},
                  {"width": 3840, "height": 2160, "fps": [30]}],
      "features": ["torch"]}]},
  {"do": "state", "width": 1280, "height": 720, "fps": 30},
  {"do": "wait_frame", "type": 3, "timeout": 120},
  {"do": "state", "width": 1920, "height": 1080, "fps": 60},
  {"do": "sleep", "seconds": 240}
])";

// The phone offers sound: the session turns it on by itself, the phone
// reports it on, and then the Mic chip is clicked.
constexpr const char* kMicScenario = R"([
  {"do": "wait_frame", "type": 1, "timeout": 60},
  {"do": "hello"},
  {"do": "capabilities"},
  {"do": "state", "audio": false},
  {"do": "wait_frame", "type": 3, "timeout": 120},
  {"do": "state", "audio": true},
  {"do": "sleep", "seconds": 240}
])";

// The opening of each session below: one 1080p back camera, no bitrate
// control.
const std::string kFixedCameraOpening = R"(
  {"do": "wait_frame", "type": 1, "timeout": 60},
  {"do": "hello"},
  {"do": "capabilities", "audio": false, "bitrate": null, "cameras": [
     {"id": "0", "name": "Back Camera", "position": "back", "lens": "wide", "zoom": {"min": 1.0, "max": 8.0},
      "formats": [{"width": 1920, "height": 1080, "fps": [30, 60]}], "features": []}]},
  {"do": "state", "width": 1920, "height": 1080, "fps": 30},)";

// The phone drops when the computer asks for a key frame and then serves a
// second session.
const std::string kDropScenario = R"({"connections": [[)" + kFixedCameraOpening + R"(
  {"do": "wait_frame", "type": 18, "timeout": 120},
  {"do": "drop"}
], [)" + kFixedCameraOpening + R"(
  {"do": "sleep", "seconds": 240}
]]})";

class CameraControlsWire : public ::testing::Test {
protected:
    // With `microphone`, a private PulseAudio daemon (it keeps its own HOME)
    // and pactl on PATH, so the engine makes the virtual microphone.
    explicit CameraControlsWire(const char* scenario, bool microphone = false, int connections = 1)
        : pulse_(microphone ? std::make_unique<testing::PulseDaemon>() : nullptr),
          home_("gf-camera-controls"),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          home_env_(microphone ? nullptr : std::make_unique<ScopedEnv>("HOME", home_.path().string())),
          path_("PATH", microphone ? std::string("/usr/bin:/bin") : (home_.path() / "no-programs").string()),
          runner_(testing::shared_font_atlas()),
          phone_({.scenario = scenario, .connections = connections}) {
        gst_init(nullptr, nullptr);
    }

    void SetUp() override {
        testing::prepare_live_home(phone_, home_.path());
        if (HasFatalFailure()) return;
        AppStartOptions options;
        options.args = {"glimmerframe-app"};
        options.engine_threads = threads_.threads();
        app_ = App::create(runner_.context(), options);
        testing::connect_by_address(*app_, phone_);

        ui_ = std::make_unique<testing::UiHarness>(ImVec2(1280, 900));
        ui_->show([this] {
            const EngineStatus status = engine_status(app_->engine_handle);
            ImGui::BeginChild("##side_test", ImVec2(344, 720));
            side_panel(*app_, status);
            ImGui::EndChild();
            // The lens row, as the preview panel places it.
            if (status.phone && status.phone->state) {
                const auto& cameras = status.phone->capabilities.cameras;
                ImGui::BeginChild("##lens_test", ImVec2(700, 60));
                const bool mic = status.phone->capabilities.audio && handle_microphone(app_->engine_handle);
                lens_picker(cameras, 0, *status.phone->state, *app_, true, true, mic);
                ImGui::EndChild();
            }
        });
        ASSERT_TRUE(frames_until([&] {
            const EngineStatus s = engine_status(app_->engine_handle);
            return s.phone && s.phone->state && !s.phone->capabilities.cameras.empty();
        })) << "the phone never connected";
        ui_->frame();
    }

    void TearDown() override { threads_.stop(); }

    template <typename F>
    bool frames_until(F&& done, std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            ui_->frame();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::vector<json> requests() const {
        std::vector<json> out;
        for (const json& r : phone_.received(3)) out.push_back(r.value("json", json()));
        return out;
    }

    // Waits for the nth request (1-based) and returns it.
    json request(std::size_t n) {
        EXPECT_TRUE(frames_until([&] { return requests().size() >= n; }, 20s)) << "no request " << n;
        const auto all = requests();
        return all.size() >= n ? all[n - 1] : json();
    }

    float x_on(std::string_view slider_label, double v, double min, double max) const {
        const Rect r = testing::slider_rect(*ui_, slider_label);
        const float x0 = r.min.x + 9, x1 = r.max.x - 9;
        return static_cast<float>(x0 + (x1 - x0) * (v - min) / (max - min));
    }

    // Drags and notes after each step how many requests the phone has had.
    void drag_slider(std::string_view label, float from, float to) {
        testing::drag_slider(*ui_, label, from, to, [&] { held_while_dragging_.push_back(requests().size()); });
    }

    std::unique_ptr<testing::PulseDaemon> pulse_;
    testing::TempDir home_;
    ScopedEnv config_;
    std::unique_ptr<ScopedEnv> home_env_;
    ScopedEnv path_;
    HeadlessRunner runner_;
    testing::FakePhone phone_;
    testing::StoppableEngineThreads threads_;
    std::unique_ptr<App> app_;
    std::unique_ptr<testing::UiHarness> ui_;
    std::vector<std::size_t> held_while_dragging_;
};

class ControlsOnTheWire : public CameraControlsWire {
protected:
    ControlsOnTheWire() : CameraControlsWire(kScenario) {}
};

class MicOnTheWire : public CameraControlsWire {
protected:
    MicOnTheWire() : CameraControlsWire(kMicScenario, true) {}
};

class DropOnTheWire : public CameraControlsWire {
protected:
    DropOnTheWire() : CameraControlsWire(kDropScenario.c_str(), false, 2) {}
};

TEST_F(DropOnTheWire, ABitrateHeldWhenThePhoneDropsReachesNoSession) {
    const float y = testing::slider_rect(*ui_, "Bitrate").center().y;
    ui_->move_to(ImVec2(x_on("Bitrate", 6, 2, 60), y));
    ui_->frame();
    ui_->set_button(true);
    ui_->frame();
    ui_->move_to(ImVec2(x_on("Bitrate", 14, 2, 60), y));
    ui_->frame();
    ui_->frame();
    ASSERT_TRUE(app_->side_state.held_bitrate.has_value()) << "the drag holds no value";

    // The phone drops mid-drag; the drag ends while no session runs.
    ask_for_key_frame(app_->engine_handle);
    ASSERT_TRUE(frames_until([&] { return !engine_status(app_->engine_handle).phone; }, 20s)) << "never dropped";
    ui_->set_button(false);
    ui_->frame();

    ASSERT_TRUE(frames_until([&] {
        const EngineStatus s = engine_status(app_->engine_handle);
        return s.phone && s.phone->state && !s.phone->capabilities.cameras.empty();
    })) << "the phone did not come back";
    frames_until([] { return false; }, 1s);
    ASSERT_EQ(phone_.events("accepted").size(), 2u);
    EXPECT_TRUE(requests().empty()) << requests().front().dump();
    EXPECT_FALSE(app_->side_state.held_bitrate.has_value());
}

TEST_F(MicOnTheWire, TheMicChipSendsTheOppositeOfTheStatesAudio) {
    ASSERT_TRUE(pulse_->started());
    ASSERT_TRUE(handle_microphone(app_->engine_handle)) << "no virtual microphone";
    EXPECT_EQ(request(1), (json{{"audio", true}})) << "the session's own request";
    ASSERT_TRUE(frames_until([&] { return ui_->probe().find("Mic") && ui_->widget("Mic").selected == true; }, 20s));
    ui_->click("Mic");
    EXPECT_EQ(request(2), (json{{"audio", false}}));
}

TEST_F(ControlsOnTheWire, EachControlSendsExactlyItsFields) {
    // No loopback device on this machine: the card offers to start it.
    ASSERT_TRUE(frames_until([&] { return ui_->probe().find("Start virtual camera") != nullptr; }, 20s));
    EXPECT_EQ(ui_->widget("Start virtual camera").tooltip,
              "The virtual camera isn't set up yet; see the message above the preview.");

    ASSERT_EQ(ui_->widget("Best").enabled, false);
    EXPECT_EQ(ui_->widget("Best").tooltip, "This lens can't film 4K · 60.");
    ui_->click("Best");  // faded: sends nothing
    ui_->click("Balanced");
    EXPECT_EQ(request(1), (json{{"width", 1920}, {"height", 1080}, {"fps", 60}}));
    // The phone's next State is what the controls show.
    ASSERT_TRUE(frames_until([&] { return ui_->widget("Balanced").selected == true; }, 20s));
    EXPECT_EQ(ui_->widget("Fast").selected, false);
    EXPECT_NE(ui_->probe().find("1920 × 1080 (1080p)"), nullptr);

    // No bitrate range from the phone: 2 to 60 Mbps; released at 12.
    drag_slider("Bitrate", x_on("Bitrate", 6, 2, 60), x_on("Bitrate", 12, 2, 60));
    for (std::size_t n : held_while_dragging_) EXPECT_EQ(n, 1u) << "sent while the bitrate was dragged";
    EXPECT_EQ(request(2), (json{{"bitrate", 12000000}}));

    ui_->click("Picture");
    ui_->frame();
    held_while_dragging_.clear();
    drag_slider("Zoom", x_on("Zoom", 1.0, 1.0, 8.0), x_on("Zoom", 2.5, 1.0, 8.0));
    for (std::size_t n : held_while_dragging_) EXPECT_EQ(n, 2u) << "sent while the zoom was dragged";
    const json zoom = request(3);
    ASSERT_TRUE(zoom.contains("zoom")) << zoom.dump();
    EXPECT_EQ(zoom.size(), 1u) << zoom.dump();
    EXPECT_NEAR(zoom["zoom"].get<double>(), 2.5, 1e-9);

    ui_->click("Mirror");
    EXPECT_EQ(request(4), (json{{"mirror", true}}));
    ui_->click("Light");
    EXPECT_EQ(request(5), (json{{"torch", true}}));

    const std::size_t key_requests = phone_.received(18).size();
    ui_->click("Refresh picture");
    ASSERT_TRUE(frames_until([&] { return phone_.received(18).size() == key_requests + 1; }, 20s));
    EXPECT_EQ(phone_.received(18).back().value("len", -1), 0);

    frames_until([] { return false; }, 1s);
    EXPECT_EQ(requests().size(), 5u) << "requests beyond the clicks";
}

}  // namespace
}  // namespace glimmerframe
