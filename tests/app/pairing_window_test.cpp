// The pairing dialog and the first-run guide in the real window on a private
// X server (run under scripts/with-display): screenshots of the window decode
// with zbarimg to the engine's pairing link or the download address. The
// screenshots hold the one-time secret, so each is deleted once decoded.
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/guide.h"
#include "app/ui_probe.h"
#include "base/process.h"
#include "engine/engine_state.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "helpers/x11_window.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // the machines running the suite are often busy

// The real App, with what the probe saw in the last frame handed to the
// test's own thread, which plays the user.
class ProbedApp : public RunnerApp {
public:
    using Script = std::function<void(ProbedApp&)>;

    ProbedApp(std::unique_ptr<App> app, Script script) : app_(std::move(app)), script_(std::move(script)) {}
    // The join comes first because the script works on this object through a reference and a
    // std::thread destroyed while joinable ends the process. The destructor therefore waits for
    // the script to return, and frames no longer come while it waits: a script that still polls
    // for a widget here runs into its own time limit.
    ~ProbedApp() override {
        if (thread_.joinable()) thread_.join();
        install_ui_probe(nullptr);
    }

    // Runs on the window's thread. The App draws into probe_ without the lock, and only the
    // finished list is copied out under it, so the script sees whole frames and never a
    // half-filled one.
    void update(GuiContext& context) override {
        install_ui_probe(&probe_);
        probe_.begin_frame();
        app_->update(context);
        {
            std::lock_guard lock(mutex_);
            widgets_ = probe_.widgets();
        }
        // Started after the first copy, so the script finds a drawn frame from its first look. The
        // thread stays joinable after the script has returned, which keeps later frames from
        // starting it again.
        if (!thread_.joinable()) thread_ = std::thread([this] { script_(*this); });
    }
    std::array<float, 4> clear_colour() const override { return app_->clear_colour(); }

    const EngineHandle& engine() const { return app_->engine_handle; }

    // The widget with this label in the latest frame.
    std::optional<ProbedWidget> widget(const std::string& label) const {
        // Hands out a copy, because the next frame replaces the list. When several widgets share
        // the label, the first one in the list wins.
        std::lock_guard lock(mutex_);
        for (const auto& w : widgets_)
            if (w.label == label) return w;
        return std::nullopt;
    }
    std::optional<ProbedWidget> widget_matching(const std::regex& re) const {
        std::lock_guard lock(mutex_);
        // regex_match needs the whole label to fit the pattern, not just a part of it.
        for (const auto& w : widgets_)
            if (std::regex_match(w.label, re)) return w;
        return std::nullopt;
    }
    std::vector<ProbedWidget> widgets() const {
        std::lock_guard lock(mutex_);
        return widgets_;
    }

private:
    std::unique_ptr<App> app_;
    Script script_;
    UiProbe probe_;  // window thread only
    mutable std::mutex mutex_;
    std::vector<ProbedWidget> widgets_;  // under mutex_
    std::thread thread_;
};

// Screenshot of the whole screen, decoded; the picture is gone afterwards.
std::string scan_screen(const fs::path& dir) {
    const fs::path shot = dir / "screen.png";
    auto taken = run_program({"import", "-window", "root", shot.string()}, 30s);
    // A tool that fails gives an empty text, the same as a screen with no code on it. For
    // screen_shows both mean another try.
    if (!taken.ok() || taken->exit_status != 0) return {};
    auto scan = run_program({"zbarimg", "--raw", "-q", shot.string()}, 30s);
    // Deleted before the outcome of the scan is looked at, so a screenshot that did not decode
    // goes too.
    fs::remove(shot);
    if (!scan.ok() || scan->exit_status != 0) return {};
    std::string text = scan->out;
    // zbarimg ends each decoded symbol with a newline; one is taken off so that the text can equal
    // a link. Two codes on the screen would leave a newline between them and match neither.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Polls screenshots until one decodes to `text`.
bool screen_shows(const fs::path& dir, const std::string& text) {
    std::string last;
    // Each look assigns `last`, so the message below can tell an unread screen from a wrong one.
    // It does so without printing the decoded text, which may hold the secret.
    const bool seen = testing::wait_until([&] { return (last = scan_screen(dir)) == text; }, kWait);
    if (!seen) ADD_FAILURE() << "the screen decoded to \"" << (last.empty() ? "nothing" : "another text") << "\"";
    return seen;
}

bool click(const testing::X11WindowInfo& window, const ProbedWidget& w) {
    const auto c = w.rect.center();
    // With --window the position counts from the window's corner, as the widget's rectangle does.
    // Success means only that xdotool ran: the App handles the click in a later frame, so callers
    // wait for its effect.
    auto r = run_program({"xdotool", "mousemove", "--window", std::to_string(window.id), std::to_string(int(c.x)),
                          std::to_string(int(c.y)), "click", "1"},
                         30s);
    return r.ok() && r->exit_status == 0;
}

// The widget once it stays put between two looks (a dialog that changed its
// size moves to its new centre first).
std::optional<ProbedWidget> settled(const ProbedApp& app, const std::string& label) {
    // The first look can't succeed, since `last` is still empty. Seen at y 300, then 280, then 280
    // again, the widget is settled at the third look. A look that misses the widget empties `now`,
    // and two new looks in a row are needed. Only the top left corner is compared.
    std::optional<ProbedWidget> last, now;
    const bool ok = testing::wait_until(
        [&] {
            last = now;
            now = app.widget(label);
            std::this_thread::sleep_for(100ms);
            return last && now && last->rect.min.x == now->rect.min.x && last->rect.min.y == now->rect.min.y;
        },
        kWait);
    if (!ok) ADD_FAILURE() << "\"" << label << "\" never settled";
    return ok ? now : std::nullopt;
}

std::optional<std::string> qr_link(const EngineHandle& engine) {
    const EngineStatus s = engine_status(engine);
    // Empty for every pairing state other than a shown QR code, which is how the tests see that
    // pairing was cancelled.
    if (const auto* qr = std::get_if<PairingStatus::Qr>(&s.pairing.value)) return qr->link;
    return std::nullopt;
}

class PairingWindow : public ::testing::Test {
protected:
    // The variables are set before run() creates the App, so the settings it loads and saves lie
    // under home_. The tests reach the same directory as config/glimmerframe.
    PairingWindow() : home_("gf-pairing-window") {
        ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_.path() / "state").c_str(), 1);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("PATH", (home_.path() / "no-programs:/usr/bin:/bin").c_str(), 1);  // no pactl
        ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
    }

    // Runs the App (no engine threads) until the script closes the window.
    void run(const ProbedApp::Script& script) {
        WindowOptions options;
        options.app_id = kAppId;
        // run_native keeps this thread busy with the window, which is why the script plays the
        // user from a thread of its own. The window has to be closed for this call to return.
        const Status st = run_native("pairing", options, [&](std::shared_ptr<GuiContext> context) {
            return std::make_unique<ProbedApp>(App::create(std::move(context), AppStartOptions{}), script);
        });
        ASSERT_TRUE(st.ok()) << st.error().to_string();
    }

    testing::TempDir home_;
};

// Closes the window whatever the script's outcome.
struct CloseAtEnd {
    std::optional<testing::X11WindowInfo> window;
    // A failed ASSERT only returns from the script, and this destructor still runs then. Without
    // the close, run() would go on drawing and the test would hang.
    ~CloseAtEnd() {
        if (window) testing::send_x11_close(window->id);
    }
};

TEST_F(PairingWindow, TheQrDialogDecodesToTheEngineLinkAndANewCodeReplacesIt) {
    Settings settings;
    settings.onboarded = true;
    // Written before the App starts, so that it finds the guide already done and the pairing
    // dialog has the window to itself.
    ASSERT_TRUE(save_settings_to(home_.path() / "config" / "glimmerframe", settings).ok());
    const fs::path shots = home_.path() / "shots";
    fs::create_directories(shots);

    run([&](ProbedApp& app) {
        CloseAtEnd closer{testing::find_x11_window(kAppId, kWait)};
        ASSERT_TRUE(closer.window);
        ASSERT_TRUE(testing::wait_x11_viewable(closer.window->id, true, kWait));

        start_qr_pairing(app.engine());
        const auto link = qr_link(app.engine());
        ASSERT_TRUE(link);
        ASSERT_TRUE(testing::wait_until([&] { return app.widget("QR code").has_value(); }, kWait));
        // Accepts 4:50 to 4:59, so the countdown must have only just begun; 4:49 would fail.
        EXPECT_TRUE(app.widget_matching(std::regex(R"(This code works for 4:5\d\.)")).has_value());
        EXPECT_TRUE(screen_shows(shots, *link));
        // The link may be in the square only, not in readable text. A failure names the widget's
        // helper and leaves out the label, which would hold the secret.
        for (const auto& w : app.widgets()) {
            EXPECT_EQ(w.label.find(*link), std::string::npos) << w.helper;
            EXPECT_EQ(w.tooltip.find(*link), std::string::npos) << w.helper;
        }

        // The deadline passes: the expired square and "New code".
        app.engine().state->with([](EngineState& s) {
            // Moving the deadline to now spares the test the wait of several minutes. std::get
            // throws if the pairing is no longer a QR one.
            std::get<QrPairing>(s.pairing.value).deadline = std::chrono::steady_clock::now();
        });
        // The expired dialog may change its size and move, so the button is clicked only once it
        // rests.
        const auto new_code = settled(app, "New code");
        ASSERT_TRUE(new_code);
        EXPECT_TRUE(app.widget("Code expired").has_value());
        EXPECT_FALSE(app.widget("QR code").has_value());
        ASSERT_TRUE(click(*closer.window, *new_code));
        std::optional<std::string> fresh;
        // The old link can still be in the status just after the click, so a link that differs is
        // waited for. The assignment is tested first, so an empty result is never dereferenced.
        ASSERT_TRUE(testing::wait_until([&] { return (fresh = qr_link(app.engine())) && *fresh != *link; }, kWait));
        EXPECT_TRUE(screen_shows(shots, *fresh));
        EXPECT_TRUE(app.widget_matching(std::regex(R"(This code works for 4:5\d\.)")).has_value());
    });
    EXPECT_TRUE(fs::is_empty(shots));
}

// No settings are saved first, so the App starts as on a first run and opens the guide.
TEST_F(PairingWindow, TheGuideShowsTheDownloadAddressThenItsOwnPairing) {
    const fs::path shots = home_.path() / "shots";
    fs::create_directories(shots);

    run([&](ProbedApp& app) {
        CloseAtEnd closer{testing::find_x11_window(kAppId, kWait)};
        ASSERT_TRUE(closer.window);
        ASSERT_TRUE(testing::wait_x11_viewable(closer.window->id, true, kWait));

        ASSERT_TRUE(testing::wait_until([&] { return app.widget("Get the app on your phone").has_value(); }, kWait));
        // The text leaves out the scheme, while the code below must decode to the full address.
        EXPECT_TRUE(app.widget(address_without_scheme(download_page_address())).has_value());
        EXPECT_TRUE(screen_shows(shots, std::string(download_page_address())));

        const auto next = settled(app, "Next");
        ASSERT_TRUE(next);
        ASSERT_TRUE(click(*closer.window, *next));
        std::optional<std::string> link;
        // Nothing here calls start_qr_pairing: the link has to come from the guide's own step.
        ASSERT_TRUE(testing::wait_until([&] { return (link = qr_link(app.engine())).has_value(); }, kWait));
        ASSERT_TRUE(testing::wait_until([&] { return app.widget("Pair your phone").has_value(); }, kWait));
        EXPECT_TRUE(screen_shows(shots, *link));

        const auto back = settled(app, "Back");
        ASSERT_TRUE(back);
        ASSERT_TRUE(click(*closer.window, *back));
        EXPECT_TRUE(testing::wait_until([&] { return !qr_link(app.engine()); }, kWait)) << "Back cancels the guide's pairing";

        ASSERT_TRUE(testing::wait_until([&] { return app.widget("Get the app on your phone").has_value(); }, kWait));
        const auto skip = settled(app, "Skip guide");
        ASSERT_TRUE(skip);
        ASSERT_TRUE(click(*closer.window, *skip));
        // Reads the file again at each look, because the window's thread saves it some time after
        // the click.
        EXPECT_TRUE(testing::wait_until(
            [&] { return load_settings_from(home_.path() / "config" / "glimmerframe").onboarded; }, kWait));
    });
    EXPECT_TRUE(fs::is_empty(shots));
}

}  // namespace
}  // namespace glimmerframe
