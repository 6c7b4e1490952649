// glimmerframe-app's real window on a private X server (run under
// scripts/with-display): its class, size and hints, the single-instance
// lock, start-up errors, and hiding and showing it from another thread.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/runner.h"
#include "app/window_handle.h"
#include "base/process.h"
#include "helpers/app_process.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "helpers/x11_window.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::AppProcessOptions;

// Generous: the machines running the suite are often busy.
constexpr auto kWindowWait = 60s;
constexpr const char* kAlreadyRunning = "Glimmer Frame is already running.\n";

// Programs the app may start, replaced: pactl fails at once (no virtual
// microphone), hyprctl logs its argument vector and prints its answer.
fs::path fake_programs(const fs::path& home) {
    const fs::path dir = home / "bin";
    fs::create_directories(dir);
    testing::spit(dir / "pactl", "#!/bin/sh\nexit 1\n");
    testing::spit(dir / "hyprctl", "#!/bin/sh\n"
                                   "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/hyprctl.log\"\n"
                                   "if [ \"$1\" = activeworkspace ]; then echo '{\"id\": -98}'; else echo ok; fi\n");
    for (const char* p : {"pactl", "hyprctl"}) fs::permissions(dir / p, fs::perms::owner_all);
    return dir;
}

AppProcessOptions app_options(const fs::path& home) {
    AppProcessOptions o;
    o.env["PATH"] = fake_programs(home).string() + ":" + std::getenv("PATH");
    o.env["HYPRLAND_INSTANCE_SIGNATURE"] = std::nullopt;
    return o;
}

TEST(AppWindow, MapsWithItsClassAndSizesAndRunsOncePerUser) {
    testing::TempDir home("gf-app-window");
    AppProcess first(home.path(), app_options(home.path()));
    auto window = testing::find_x11_window(kAppId, kWindowWait);
    ASSERT_TRUE(window) << first.err();
    EXPECT_TRUE(testing::wait_x11_viewable(window->id, true, kWindowWait));
    window = testing::x11_window_info(window->id);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->res_class, kAppId);
    EXPECT_EQ(window->res_name, kAppId);
    EXPECT_EQ(window->title, "Glimmer Frame");
    EXPECT_EQ(window->width, 1280);
    EXPECT_EQ(window->height, 800);
    EXPECT_EQ(window->min_size, std::make_pair(960, 600));

    // A second start says so and leaves; with Hyprland it first brings the
    // running window to the active workspace.
    auto second_options = app_options(home.path());
    second_options.env["HYPRLAND_INSTANCE_SIGNATURE"] = "";
    AppProcess second(home.path(), second_options);
    EXPECT_EQ(second.wait(kWindowWait), 0);
    EXPECT_EQ(second.err(), kAlreadyRunning);
    EXPECT_EQ(testing::slurp(home.path() / "bin" / "hyprctl.log"),
              "activeworkspace -j\n"
              "dispatch hl.dsp.window.move({ workspace = \"-98\", follow = false, window = \"class:" +
                  std::string(kAppId) + "\" })\n"
                                        "dispatch hl.dsp.focus({ window = \"class:" +
                  std::string(kAppId) + "\" })\n");
    EXPECT_TRUE(first.running());
    const auto log = testing::slurp(testing::app_state_dir(home.path()) / "glimmerframe" / "glimmerframe.log");
    EXPECT_EQ(log.find("Glimmer Frame 0.2.0"), log.rfind("Glimmer Frame 0.2.0")) << "the second start logged";

    // Killed outright, the first leaves its lock file; the next start still gets the lock.
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(kWindowWait), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(testing::app_runtime_dir(home.path()) / "glimmerframe-app.lock"));
    ASSERT_TRUE(testing::wait_until(
        [&] {
            auto info = testing::x11_window_info(window->id);
            return !info || !info->viewable;
        },
        60000ms));
    AppProcess third(home.path(), app_options(home.path()));
    auto again = testing::find_x11_window(kAppId, kWindowWait);
    ASSERT_TRUE(again) << third.err();
    EXPECT_TRUE(third.running());

    // Without a tray, the window's close request ends the program with 0.
    ASSERT_TRUE(testing::send_x11_close(again->id));
    EXPECT_EQ(third.wait(kWindowWait), 0) << third.err();
}

TEST(AppWindow, StartUpErrorsEndWithStatus1) {
    testing::TempDir home("gf-app-errors");
    {
        SCOPED_TRACE("no display");
        auto o = app_options(home.path());
        o.env["DISPLAY"] = std::nullopt;
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        AppProcess app(home.path(), o);
        EXPECT_EQ(app.wait(kWindowWait), 1);
        EXPECT_EQ(app.err().rfind("Error: could not open the window\n\nCaused by:\n    ", 0), 0u) << app.err();
    }
    {
        SCOPED_TRACE("a runtime folder on a read-only mount");
        const fs::path run = testing::app_runtime_dir(home.path());
        auto o = app_options(home.path());
        o.prefix = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                    "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", run.string()};
        AppProcess app(home.path(), o);
        EXPECT_EQ(app.wait(kWindowWait), 1);
        EXPECT_EQ(app.err(), "Error: could not open the lock file " + (run / "glimmerframe-app.lock").string() +
                                 "\n\nCaused by:\n    Read-only file system\n");
        EXPECT_FALSE(testing::find_x11_window(kAppId, 0ms));
    }
    {
        // Opening a FIFO nobody reads would wait for ever.
        SCOPED_TRACE("a FIFO at the lock file");
        const fs::path run = testing::app_runtime_dir(home.path());
        fs::create_directories(run);
        fs::remove(run / "glimmerframe-app.lock");
        ASSERT_EQ(::mkfifo((run / "glimmerframe-app.lock").c_str(), 0600), 0);
        AppProcess app(home.path(), app_options(home.path()));
        EXPECT_EQ(app.wait(kWindowWait), 1);
        EXPECT_EQ(app.err(), "Error: could not open the lock file " + (run / "glimmerframe-app.lock").string() +
                                 "\n\nCaused by:\n    not a regular file\n");
        EXPECT_FALSE(testing::find_x11_window(kAppId, 0ms));
    }
}

// FIFOs where the log and the toolkit's layout file would be: the window
// still shows, answers its close request, and neither FIFO is opened.
TEST(AppWindow, StateFilesThatWouldBlockAreLeftAlone) {
    testing::TempDir home("gf-app-fifos");
    const fs::path state = testing::app_state_dir(home.path()) / "glimmerframe";
    fs::create_directories(state);
    for (const char* name : {"glimmerframe.log", "imgui.ini"})
        ASSERT_EQ(::mkfifo((state / name).c_str(), 0600), 0);
    AppProcess app(home.path(), app_options(home.path()));
    auto window = testing::find_x11_window(kAppId, kWindowWait);
    ASSERT_TRUE(window) << app.err();
    EXPECT_TRUE(testing::wait_x11_viewable(window->id, true, kWindowWait));
    ASSERT_TRUE(testing::send_x11_close(window->id));
    EXPECT_EQ(app.wait(kWindowWait), 0) << app.err();
    for (const char* name : {"glimmerframe.log", "imgui.ini"})
        EXPECT_EQ(fs::status(state / name).type(), fs::file_type::fifo) << name;
}

// A recording running when the program ends is finished and plays: the
// window closed without a tray, SIGTERM, and a hang-up (a closed terminal,
// a logout). Killed outright, the program leaves an MP4 that plays up to its
// last written fragment.
TEST(AppWindow, ARunningRecordingSurvivesTheWayOut) {
    struct Case {
        const char* name;
        bool close_window;
        int signo;  // 0: none
        int status;
    };
    for (const auto& c : {Case{"window closed", true, 0, 0}, Case{"SIGTERM", false, SIGTERM, 128 + SIGTERM},
                          Case{"SIGHUP", false, SIGHUP, 128 + SIGHUP}, Case{"SIGKILL", false, SIGKILL, 128 + SIGKILL}}) {
        SCOPED_TRACE(c.name);
        testing::TempDir home("gf-app-recording");
        auto o = app_options(home.path());
        o.exe = std::string(GF_BINARY_DIR) + "/tests/app_recording_probe";
        o.env["GF_PROBE_CAPTURES"] = (home.path() / "captures").string();
        o.env["GF_PROBE_READY"] = (home.path() / "ready").string();
        o.env["GF_SOURCE_DIR"] = GF_SOURCE_DIR;
        AppProcess app(home.path(), o);
        auto window = testing::find_x11_window(kAppId, kWindowWait);
        ASSERT_TRUE(window) << app.err();
        ASSERT_TRUE(testing::wait_until([&] { return fs::exists(home.path() / "ready"); }, 60000ms)) << app.err();
        const fs::path file = testing::slurp(home.path() / "ready");
        if (c.signo == SIGKILL) std::this_thread::sleep_for(1500ms);  // 3.5 s of video in
        if (c.close_window)
            ASSERT_TRUE(testing::send_x11_close(window->id));
        else
            app.signal(c.signo);
        EXPECT_EQ(app.wait(kWindowWait), c.status) << app.err();
        ASSERT_TRUE(fs::exists(file));
        auto info = run_program({"gst-discoverer-1.0", file.string()}, 60s);
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->exit_status, 0) << info->out << info->err;
        EXPECT_NE(info->out.find("video #1: H.264"), std::string::npos) << info->out;
        EXPECT_NE(info->out.find("Width: 320"), std::string::npos) << info->out;
        // A finished file knows its length; a killed one has its fragments.
        if (c.signo != SIGKILL) {
            EXPECT_EQ(info->out.find("Duration: 0:00:00"), std::string::npos) << info->out;
        }
        // At least the two seconds of video the probe had fed by "ready".
        auto played = testing::play_recording(file.string());
        ASSERT_TRUE(played.has_value());
        EXPECT_GE(played->last_s, 1.9);
    }
}

// Hides and shows the real window from another thread, as the tray does,
// then asks it to close.
struct ToggleOutcome {
    std::atomic<bool> hidden{false}, shown{false};
};

class ToggleApp : public RunnerApp {
public:
    ToggleApp(std::shared_ptr<GuiContext> context, ToggleOutcome& outcome)
        : handle_(make_window_handle(std::move(context))), outcome_(outcome) {}
    ~ToggleApp() override {
        if (thread_.joinable()) thread_.join();
    }
    void update(GuiContext& context) override {
        context.request_repaint_after(33ms);
        ImGui::Begin("toggle");
        ImGui::TextUnformatted("toggle");
        ImGui::End();
        if (thread_.joinable()) return;
        thread_ = std::thread([this] {
            auto w = testing::find_x11_window(kAppId, kWindowWait);
            if (!w) return;
            if (testing::wait_x11_viewable(w->id, true, kWindowWait)) {
                toggle_window(handle_);
                outcome_.hidden = testing::wait_x11_viewable(w->id, false, kWindowWait) && !handle_.visible->load();
                toggle_window(handle_);
                outcome_.shown = testing::wait_x11_viewable(w->id, true, kWindowWait) && handle_.visible->load();
            }
            testing::send_x11_close(w->id);
        });
    }
    std::array<float, 4> clear_colour() const override { return {0, 0, 0, 1}; }

private:
    WindowHandle handle_;
    ToggleOutcome& outcome_;
    std::thread thread_;
};

TEST(AppWindow, ToggleFromAnotherThreadHidesAndShowsTheWindow) {
    ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
    WindowOptions options;
    options.app_id = kAppId;
    ToggleOutcome outcome;
    const Status st = run_native("toggle", options, [&](std::shared_ptr<GuiContext> context) {
        return std::make_unique<ToggleApp>(std::move(context), outcome);
    });
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_TRUE(outcome.hidden);
    EXPECT_TRUE(outcome.shown);
}

}  // namespace
}  // namespace glimmerframe
