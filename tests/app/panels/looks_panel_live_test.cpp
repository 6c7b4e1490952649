// The effects tab in the whole window update, with the fake phone's video
// coming in: seven live look previews, and a click on "B&W" that is saved
// and turns the live picture grey.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "app/panels/panel_fixture.h"
#include "app/ui_probe.h"
#include "engine/commands.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/media_helpers.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Largest difference between the colour channels of any pixel.
int colourfulness(const RgbaImage& image) {
    int most = 0;
    // Four bytes a pixel, with alpha left out. Writing i + 3 < size avoids the wrap of size - 4 on
    // an empty image, which gives 0.
    for (std::size_t i = 0; i + 3 < image.bytes.size(); i += 4) {
        const int r = image.bytes[i], g = image.bytes[i + 1], b = image.bytes[i + 2];
        // Equal channels give 0; a pixel of 200, 120, 90 gives 110.
        most = std::max({most, std::abs(r - g), std::abs(g - b), std::abs(r - b)});
    }
    return most;
}

TEST(LooksPanelLive, SevenLivePreviewsAndBlackAndWhiteTurnsThePictureGrey) {
    gst_init(nullptr, nullptr);
    testing::TempDir home("gf-looks-live");
    // Set before the app is created, so its settings land in the temporary folder and not in the
    // user's own.
    ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
    ScopedEnv home_env("HOME", home.path().string());
    // Points at a folder that is not there, so no installed program can be found through PATH.
    ScopedEnv path("PATH", (home.path() / "no-programs").string());
    const auto folder = home.path() / "config" / "glimmerframe";

    testing::FakePhone phone(testing::streaming_phone_options());
    testing::prepare_live_home(phone, home.path());
    // A failed ASSERT inside a helper leaves only that helper, so the test has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;

    HeadlessRunner runner(testing::shared_font_atlas());
    testing::StoppableEngineThreads threads;
    AppStartOptions options;
    options.args = {"glimmerframe-app"};
    options.engine_threads = threads.threads();
    auto app = App::create(runner.context(), options);
    app->side_tab = 2;
    testing::connect_by_address(*app, phone);
    UiProbe probe;
    install_ui_probe(&probe);
    // GetIO returns the current context's input state, so the runner's context must be made
    // current first.
    ImGui::SetCurrentContext(runner.imgui());
    ImGuiIO& io = ImGui::GetIO();
    auto frame = [&] {
        probe.begin_frame();
        runner.frame(*app);
    };
    // Draws at least one frame before each check, about every 33 ms, and gives false once the
    // limit has passed.
    auto frames_until = [&](auto&& done, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(33ms);
        }
        return false;
    };
    const std::shared_ptr<HeadlessContext> context = runner.context();
    // Asked for anew each time, since there is no image until the first upload; callers test for
    // null.
    auto picture = [&] { return context->image("video"); };

    // The phone's picture in the preview and in all seven look tiles.
    ASSERT_TRUE(frames_until(
        [&] {
            const auto phone_status = engine_status(app->engine_handle).phone;
            return phone_status && phone_status->frames_decoded > 5 && context->uploads("look-fade") > 0 &&
                   picture() && colourfulness(*picture()) > 40;
        },
        60s))
        << "no colourful live picture and previews";
    int tiles_with_pictures = 0;
    for (const char* label : {"Original", "Warm", "Cool", "B&W", "Vivid", "Studio", "Fade"}) {
        const ProbedWidget* tile = probe.find(label);
        ASSERT_NE(tile, nullptr) << label;
        tiles_with_pictures += tile->value.has_value();
    }
    EXPECT_EQ(tiles_with_pictures, 7);
    const RgbaImage* bw_preview = context->image("look-bw");
    ASSERT_NE(bw_preview, nullptr);
    EXPECT_EQ(bw_preview->width, 160u);
    // A difference of 2 is allowed as grey, far from the 40 that counts as coloured.
    EXPECT_LE(colourfulness(*bw_preview), 2);
    EXPECT_GT(colourfulness(*context->image("look-none")), 40);

    // Click "B&W" where the window drew it.
    const Rect bw = probe.find("B&W")->rect;
    // Move, press and release each get their own frame, so that ImGui sees them as separate steps
    // of a click.
    io.MousePos = bw.center();
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    // The file is already written after the release frame; the picture changes only as new video
    // arrives, hence the wait below.
    EXPECT_EQ(load_settings_from(folder).effects.look, Look::BlackWhite);
    EXPECT_TRUE(frames_until([&] { return picture() && colourfulness(*picture()) <= 2; }, 30s))
        << "the live picture stayed coloured";

    // The probe is a local variable, so it is uninstalled before it goes out of scope.
    install_ui_probe(nullptr);
    threads.stop();
}

}  // namespace
}  // namespace glimmerframe
