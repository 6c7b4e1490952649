// The Background section: the three modes with their memories, the built-in
// tiles and thumbnails, and a picture chosen through the chooser thread (a
// stand-in chooser here; the real one is the pickers' own business).
#include "app/panels/background_panel.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/panels/panel_fixture.h"
#include "engine/commands.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::PanelFixture;

// The expected heights are 192 pixels of width divided by the aspect, held between 2 and 768. For
// 1920 by 1080 that is 108, for 1080 by 1920 it is 341.3, cut to 341. An aspect of 0.1 would give
// 1920 and is capped at 768, and 1000 would give 0.19 and is raised to 2. Zero and negative
// aspects get the cap.
TEST(BackgroundThumbnails, HeightFollowsTheOutputsAspect) {
    struct Case {
        float aspect;
        std::uint32_t height;
    } cases[] = {
        {1920.0f / 1080.0f, 108}, {1080.0f / 1920.0f, 341}, {0.1f, 768}, {0.01f, 768},
        {0.0f, 768},              {-2.0f, 768},             {1000.0f, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(background_thumbnail_height(c.aspect), c.height) << c.aspect;
}

Settings hd_settings() {
    Settings s;
    s.width = 1920;
    s.height = 1080;
    s.onboarded = true;
    return s;
}

class BackgroundPanel : public PanelFixture {
protected:
    BackgroundPanel() : PanelFixture(hd_settings(), 1700) {
        // The tab is set before the frames are drawn, so that the probe already holds the
        // Background section when a test begins.
        app_->side_tab = 2;
        ui_->frame();
        ui_->frame();
    }
    // Reads the effects in force, not the saved ones, and is empty when the mode is not Image.
    std::optional<std::string> image_path() const {
        const Effects effects = in_force();
        const auto* image = effects.background.image();
        return image ? std::optional(image->path) : std::nullopt;
    }
    // The background tile of this label (the looks have a "Studio" too).
    const ProbedWidget* tile(std::string_view label) const {
        // The loop has no early exit on purpose: the last match wins, so "Studio" gives the
        // background and not the look of that name.
        const ProbedWidget* found = nullptr;
        for (const ProbedWidget* w : ui_->probe().by_helper("picture_tile"))
            if (w->label == label) found = w;  // the background tiles come last
        return found;
    }
    void choose(std::optional<ImagePick> pick) {
        // The pick is captured by value because the function stays in the panel's state after
        // choose() has returned.
        app_->background_state.pick_image = [pick](std::shared_ptr<GuiContext> context) {
            if (context) context->request_repaint();
            return pick;
        };
        ui_->click("Choose image…");
        const auto until = std::chrono::steady_clock::now() + 20s;
        // The panel takes the chooser's result while it draws, so frames must go on until
        // image_picker is empty again. The limit turns a lost result into a failure instead of a
        // hang.
        while (app_->background_state.image_picker && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            ui_->frame();
        }
        ASSERT_FALSE(app_->background_state.image_picker.has_value()) << "the chooser's result was never taken";
        // One more frame, so that the probe shows the tiles or the error that the result led to.
        ui_->frame();
    }
};

TEST_F(BackgroundPanel, ModesRememberTheirValuesAndSave) {
    EXPECT_EQ(ui_->probe().find("Choose image…"), nullptr);
    ui_->click("Image");
    EXPECT_EQ(image_path(), "builtin:studio");
    EXPECT_EQ(saved().effects.background.image()->path, "builtin:studio");
    ui_->frame();
    ASSERT_NE(tile("Studio"), nullptr);
    EXPECT_EQ(tile("Studio")->selected, true);
    EXPECT_NE(ui_->probe().find("Choose image…"), nullptr);
    const RgbaImage* thumb = runner_.context()->image("bg-studio");
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(thumb->width, 192u);
    EXPECT_EQ(thumb->height, 108u);
    // The count of uploads tells a kept thumbnail from one made again: it must still be 1 after
    // another frame.
    EXPECT_EQ(runner_.context()->uploads("bg-mint"), 1);
    ui_->frame();
    EXPECT_EQ(runner_.context()->uploads("bg-mint"), 1) << "thumbnails made again at the same size";

    ui_->click("Blur");
    ASSERT_NE(in_force().background.blur(), nullptr);
    EXPECT_FLOAT_EQ(in_force().background.blur()->strength, 0.6f);
    ui_->frame();
    EXPECT_NE(ui_->probe().find("60"), nullptr);

    // Blur dragged to 25, then Off and back: 25 again.
    const Rect track = slider_rect("Blur strength");
    // The slider's values run between points 9 pixels inside each end of the track. On a track
    // from 0 to 318 they span 9 to 309, so 0.6 lies at 189 and 0.25 at 84.
    const float x0 = track.min.x + 9, x1 = track.max.x - 9;
    drag_slider("Blur strength", x0 + (x1 - x0) * 0.6f, x0 + (x1 - x0) * 0.25f);
    EXPECT_FLOAT_EQ(saved().effects.background.blur()->strength, 0.25f);
    ui_->click("Off");
    EXPECT_TRUE(in_force().background.is_off());
    ui_->click("Blur");
    EXPECT_FLOAT_EQ(in_force().background.blur()->strength, 0.25f);

    ui_->click("Image");
    EXPECT_EQ(image_path(), "builtin:studio");
    ui_->frame();
    ui_->click("Ocean");
    EXPECT_EQ(image_path(), "builtin:ocean");

    // The selected segment and the selected tile do nothing.
    fs::remove(settings_file());
    // The settings file was just removed and any save would write it again, so its absence at the
    // end shows that neither click saved anything.
    ui_->click("Image");
    ui_->frame();
    const Rect ocean = tile("Ocean")->rect;
    ui_->move_to(ocean.center());
    ui_->frame();
    ui_->set_button(true);
    ui_->frame();
    ui_->set_button(false);
    ui_->frame();
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(BackgroundPanel, AChosenPictureBecomesYourImageAndErrorsKeepTheBackground) {
    ui_->click("Image");
    ui_->frame();

    choose(std::nullopt);  // cancelled
    EXPECT_EQ(image_path(), "builtin:studio");
    EXPECT_EQ(tile("Your image"), nullptr);
    EXPECT_FALSE(app_->background_state.picker_error.has_value());

    const std::string too_large = "That image is too large (over 12000 pixels wide or tall).";
    // A pick that carries an error shows its text, and its path is not used.
    choose(ImagePick{"/pictures/wide.png", too_large});
    EXPECT_EQ(image_path(), "builtin:studio");
    EXPECT_NE(ui_->probe().find(too_large), nullptr);

    // The escape ends at the dot, which is no hex digit. In UTF-8 the byte 0xE9 opens a sequence
    // of three, and a dot can't continue it, so the name is invalid.
    choose(ImagePick{"/pictures/caf\xe9.png", std::nullopt});  // Latin-1, not UTF-8
    EXPECT_EQ(image_path(), "builtin:studio");
    EXPECT_NE(ui_->probe().find(kBadFileNameText), nullptr);

    // The file is never written: the panel takes the path without the picture having to exist.
    const std::string mine = (home_.path() / "me.png").string();
    choose(ImagePick{mine, std::nullopt});
    EXPECT_EQ(image_path(), mine);
    EXPECT_EQ(saved().effects.background.image()->path, mine);
    EXPECT_EQ(ui_->probe().find(kBadFileNameText), nullptr) << "the error stayed after a good pick";
    ASSERT_NE(tile("Your image"), nullptr);
    EXPECT_EQ(tile("Your image")->selected, true);
    EXPECT_FALSE(tile("Your image")->value.has_value()) << "no thumbnail for the user's picture";
    // The sixth tile: the third of the second row.
    EXPECT_EQ(tile("Your image")->rect.min.y, tile("Ocean")->rect.min.y);
    EXPECT_GT(tile("Ocean")->rect.min.y, tile("Studio")->rect.min.y);
    // Tiles stand three to a row, so the sixth shares its left edge with Dusk in the row above.
    EXPECT_EQ(tile("Your image")->rect.min.x, tile("Dusk")->rect.min.x);

    // Back to a built-in: the user's picture stays offered.
    ui_->click("Mint");
    EXPECT_EQ(image_path(), "builtin:mint");
    ui_->frame();
    ASSERT_NE(tile("Your image"), nullptr);
    EXPECT_EQ(tile("Your image")->selected, false);
}

TEST_F(BackgroundPanel, AnUnknownBuiltinSelectsNothingAndIsNotTheUsersOwn) {
    Effects e;
    // No tile offers this name, so it is set through the engine. The "builtin:" prefix keeps it
    // from counting as the user's own picture.
    e.background = Background::Image{"builtin:nowhere"};
    ASSERT_TRUE(set_effects(*app_->engine_handle.state, *app_->engine_handle.effects, e, false).ok());
    ui_->frame();
    ui_->frame();
    const auto tiles = ui_->probe().by_helper("picture_tile");
    // A tile for the user's picture would make the count 13. The check below starts at 7 because a
    // look may rightly be selected.
    ASSERT_EQ(tiles.size(), 7u + 5u);  // the looks, then the five built-ins
    for (std::size_t i = 7; i < tiles.size(); ++i) EXPECT_EQ(tiles[i]->selected, false) << tiles[i]->label;
    EXPECT_EQ(tile("Your image"), nullptr);
}

}  // namespace
}  // namespace glimmerframe
