// The effects tab in the real window under Xvfb, with the fake phone's video
// coming in: a screenshot shows the seven live look previews (six in colour,
// B&W grey), and a click on the B&W tile on screen is saved.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/panels/panel_fixture.h"
#include "app/ui_probe.h"
#include "base/process.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/media_helpers.h"
#include "helpers/x11_window.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// The window's thread draws the app and copies the tiles' places under a mutex. Meanwhile a driver
// thread waits for the window, takes screenshots, judges each tile by its colours, clicks one and
// polls the settings on disk. The driver ends the run by asking the window to close; until then
// the test sits in run_native, and it joins the driver before it asserts the results. These labels
// are the probe's search keys and also the map's keys, so they must match the drawn text exactly.
constexpr const char* kTiles[] = {"Original", "Warm", "Cool", "B&W", "Vivid", "Studio", "Fade"};

// Where the window drew the look tiles, copied on the window's thread.
struct TilePlaces {
    std::mutex mutex;
    // Entries are overwritten but not erased, so a tile missing from a later frame keeps its last
    // known place.
    std::map<std::string, Rect> rects;
};

// The App on the effects tab, connected by address to the fake phone.
class LooksWindowApp : public RunnerApp {
public:
    LooksWindowApp(std::shared_ptr<GuiContext> context, AppStartOptions options, const testing::FakePhone& phone,
                   TilePlaces& places)
        : app_(App::create(std::move(context), std::move(options))), places_(places) {
        app_->side_tab = 2;
        testing::connect_by_address(*app_, phone);
        // The probe is handed over as a raw pointer to a member, so the destructor has to take it
        // out again before that member goes.
        install_ui_probe(&probe_);
    }
    ~LooksWindowApp() override { install_ui_probe(nullptr); }

    void update(GuiContext& context) override {
        // The order matters: the probe starts a new frame, the app's drawing fills it, and after
        // that the tiles can be looked up.
        probe_.begin_frame();
        app_->update(context);
        std::lock_guard lock(places_.mutex);
        for (const char* label : kTiles)
            if (const ProbedWidget* w = probe_.find(label)) places_.rects[label] = w->rect;
    }
    std::array<float, 4> clear_colour() const override { return app_->clear_colour(); }

private:
    std::unique_ptr<App> app_;
    UiProbe probe_;
    TilePlaces& places_;
};

struct Screenshot {
    int width = 0, height = 0;
    std::string rgb;  // 8-bit RGB rows
};

std::optional<Screenshot> screenshot(unsigned long window, int width, int height) {
    auto out = run_program({"import", "-window", std::to_string(window), "-depth", "8", "rgb:-"}, 30s);
    if (!out.ok() || out->exit_status != 0) return std::nullopt;
    // Rejects a capture whose size differs from the one asked about, as after a resize in between.
    // A 1280 x 800 window must give exactly 3,072,000 bytes, otherwise the row arithmetic would
    // read the wrong pixels.
    if (out->out.size() != static_cast<std::size_t>(width) * height * 3) return std::nullopt;
    return Screenshot{width, height, std::move(out->out)};
}

// Largest channel difference of any pixel inside the rectangle (shrunk by
// 4 points to keep clear of the tile's border).
int colourfulness(const Screenshot& s, const Rect& r) {
    // Grey has three equal channels and scores 0, while (200, 150, 120) scores 80. One coloured
    // pixel is enough to raise the result, and a rectangle with no pixels left after shrinking
    // also gives 0.
    int most = 0;
    for (int y = static_cast<int>(r.min.y) + 4; y < static_cast<int>(r.max.y) - 4 && y < s.height; ++y)
        for (int x = static_cast<int>(r.min.x) + 4; x < static_cast<int>(r.max.x) - 4 && x < s.width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(&s.rgb[(static_cast<std::size_t>(y) * s.width + x) * 3]);
            most = std::max({most, std::abs(p[0] - p[1]), std::abs(p[1] - p[2]), std::abs(p[0] - p[2])});
        }
    return most;
}

// The picture part of a tile: all but the 20-point label strip.
Rect picture_of(Rect tile) {
    tile.max.y -= 20;
    return tile;
}

TEST(LooksWindow, SevenLivePreviewsOnScreenAndAClickOnBlackAndWhiteIsSaved) {
    gst_init(nullptr, nullptr);
    testing::TempDir home("gf-looks-window");
    testing::PrivateHome env(home.path());
    ScopedEnv state("XDG_STATE_HOME", (home.path() / "state").string());
    ScopedEnv no_pulse("PULSE_SERVER", "unix:/nonexistent");

    testing::FakePhone phone(testing::streaming_phone_options());
    testing::prepare_live_home(phone, home.path());
    // A fatal assertion inside a helper returns from that helper alone, so the test must look for
    // it and leave by itself.
    if (::testing::Test::HasFatalFailure()) return;

    testing::StoppableEngineThreads threads;
    AppStartOptions options;
    options.args = {"glimmerframe-app"};
    options.engine_threads = threads.threads();
    TilePlaces places;
    std::atomic<bool> previews_seen{false}, saved{false};

    std::thread driver([&] {
        auto window = testing::find_x11_window(kAppId, 60s);
        if (!window || !testing::wait_x11_viewable(window->id, true, 60s)) {
            testing::send_x11_close(window ? window->id : 0);
            return;
        }
        const auto rects = [&] {
            std::lock_guard lock(places.mutex);
            return places.rects;
        };
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (!previews_seen && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(250ms);
            const auto r = rects();
            const auto info = testing::x11_window_info(window->id);
            // All seven places must be known, since at() below throws on a missing label.
            if (r.size() != 7 || !info) continue;
            const auto shot = screenshot(window->id, info->width, info->height);
            if (!shot) continue;
            bool all = true;
            for (const char* label : kTiles) {
                const int c = colourfulness(*shot, picture_of(r.at(label)));
                // A difference of 4 to 30 passes for neither kind. An undrawn B&W tile could look
                // grey, but the six others must show colour in the same screenshot.
                all = all && (std::string(label) == "B&W" ? c <= 3 : c > 30);
            }
            previews_seen = all;
        }
        if (previews_seen) {
            // The rectangle and xdotool's --window coordinates both count from the window's
            // corner, so the centre needs no conversion.
            const Rect bw = rects().at("B&W");
            (void)run_program({"xdotool", "mousemove", "--window", std::to_string(window->id),
                               std::to_string(static_cast<int>(bw.center().x)),
                               std::to_string(static_cast<int>(bw.center().y)), "click", "1"});
            const auto saved_until = std::chrono::steady_clock::now() + 30s;
            while (!saved && std::chrono::steady_clock::now() < saved_until) {
                std::this_thread::sleep_for(100ms);
                saved = load_settings_from(home.path() / "config" / "glimmerframe").effects.look == Look::BlackWhite;
            }
        }
        testing::send_x11_close(window->id);
    });

    WindowOptions window_options;
    window_options.app_id = kAppId;
    const Status st = run_native("looks", window_options, [&](std::shared_ptr<GuiContext> context) {
        return std::make_unique<LooksWindowApp>(std::move(context), options, phone, places);
    });
    // Joining comes before the assertions: a failing ASSERT returns, and destroying a thread that
    // is still joinable would terminate the program.
    driver.join();
    threads.stop();
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_TRUE(previews_seen) << "the screen never showed six coloured previews and a grey B&W one";
    EXPECT_TRUE(saved) << "the click on B&W was not saved";
}

}  // namespace
}  // namespace glimmerframe
