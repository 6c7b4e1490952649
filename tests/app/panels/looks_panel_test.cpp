// The effects tab's looks and adjustments: what a click or a drag puts in
// force in the engine, and when settings.json is written.
#include "app/panels/looks_panel.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/panels/panel_fixture.h"
#include "helpers/log_capture.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using testing::PanelFixture;

TEST(LooksPanelValues, TextsFieldsTilesAndAspect) {
    EXPECT_EQ(adjustment_text(0.25f), "25");
    EXPECT_EQ(adjustment_text(-0.4f), "-40");
    EXPECT_EQ(adjustment_text(0.125f), "13");    // half away from zero
    EXPECT_EQ(adjustment_text(-0.125f), "-13");
    EXPECT_EQ(adjustment_text(-0.001f), "0");   // no "-0"
    EXPECT_EQ(adjustment_field(-100), -1.0f);
    EXPECT_EQ(adjustment_field(37), 0.37f);

    EXPECT_EQ(tile_picture_height(104, 1920.0f / 1080.0f), 59);  // 58.5 goes up
    EXPECT_EQ(tile_picture_height(100, 0.05f), 1000);            // aspect below 0.1 counts as 0.1
    Effects e;
    EXPECT_FALSE(reset_enabled(e));
    e.background = Background::Blur{0.3f};
    EXPECT_FALSE(reset_enabled(e)) << "the background is not Reset's";
    e.saturation = 0.01f;
    EXPECT_TRUE(reset_enabled(e));
}

class LooksPanel : public PanelFixture {
protected:
    LooksPanel() {
        app_->side_tab = 2;
        ui_->frame();
        ui_->frame();  // the scroll bar, once the content is known to be tall
    }
    // x of a value on an adjustment slider's track (-100 to 100).
    float x_of(std::string_view label, double v) const {
        const Rect r = slider_rect(label);
        const float x0 = r.min.x + 9, x1 = r.max.x - 9;
        return static_cast<float>(x0 + (x1 - x0) * (v + 100) / 200);
    }
};

TEST_F(LooksPanel, ALookClickAppliesAndSavesAndTheSelectedOneDoesNothing) {
    // Before the phone sends video: placeholders, the selected one marked.
    const ProbedWidget& original = ui_->widget("Original");
    EXPECT_EQ(original.selected, true);
    EXPECT_FALSE(original.value.has_value()) << "no preview texture yet";
    EXPECT_EQ(ui_->widget("Reset").enabled, false);

    ui_->click("B&W");
    EXPECT_EQ(in_force().look, Look::BlackWhite);
    EXPECT_EQ(saved().effects.look, Look::BlackWhite);
    ui_->frame();
    EXPECT_EQ(ui_->widget("B&W").selected, true);
    EXPECT_EQ(ui_->widget("Reset").enabled, true);

    fs::remove(settings_file());
    ui_->click("B&W");
    EXPECT_FALSE(fs::exists(settings_file())) << "clicking the selected look saved";

    ui_->click("Reset");
    EXPECT_EQ(in_force().look, Look::None);
    EXPECT_EQ(saved().effects.look, Look::None);
}

TEST_F(LooksPanel, ADragAppliesAsItGoesAndSavesOnceOnRelease) {
    const float y = slider_rect("Contrast").center().y;
    ui_->move_to(ImVec2(x_of("Contrast", 0), y));
    ui_->frame();
    ui_->set_button(true);
    ui_->frame();
    std::set<float> applied;
    for (int v = 10; v <= 40; v += 10) {
        ui_->move_to(ImVec2(x_of("Contrast", v), y));
        ui_->frame();
        applied.insert(in_force().contrast);
        EXPECT_TRUE(app_->look_previews.pending_effects.has_value());
        EXPECT_FALSE(fs::exists(settings_file())) << "saved during the drag, at " << v;
    }
    EXPECT_GE(applied.size(), 3u) << "the engine did not follow the drag";
    ui_->frame();
    EXPECT_NE(ui_->probe().find("40"), nullptr) << "the value text did not follow";

    ui_->set_button(false);
    ui_->frame();
    EXPECT_FALSE(app_->look_previews.pending_effects.has_value());
    EXPECT_FLOAT_EQ(saved().effects.contrast, 0.4f);
    EXPECT_FLOAT_EQ(in_force().contrast, 0.4f);

    // To the left end: -1.
    drag_slider("Brightness", x_of("Brightness", 0), x_of("Brightness", -130));
    EXPECT_EQ(saved().effects.brightness, -1.0f);
}

TEST_F(LooksPanel, AnArrowKeyStepsAFocusedSliderAndSavesAtOnce) {
    drag_slider("Saturation", x_of("Saturation", 0), x_of("Saturation", 0));  // a click gives the focus
    fs::remove(settings_file());
    ui_->press_keys({ImGuiKey_RightArrow});
    EXPECT_FLOAT_EQ(in_force().saturation, 0.01f);
    EXPECT_FLOAT_EQ(saved().effects.saturation, 0.01f);
    EXPECT_FALSE(app_->look_previews.pending_effects.has_value());
}

TEST_F(LooksPanel, AFailedSaveIsReportedAndTheChangeStaysInForce) {
    // The configuration folder's place taken by a file: no save can succeed.
    fs::remove_all(config_folder());
    { std::ofstream(config_folder()) << "not a folder"; }
    testing::LogCapture log;

    ui_->click("Cool");
    EXPECT_EQ(in_force().look, Look::Cool);
    // One record per failed save: the engine's saver's.
    EXPECT_EQ(log.count("could not save the settings: "), 1u);
    EXPECT_EQ(log.count("Couldn't save your settings: "), 0u);

    // The update's commit of a drag whose end the tab did not see.
    Effects dragged = in_force();
    dragged.contrast = 0.3f;
    app_->look_previews.pending_effects = dragged;
    runner_.frame(*app_);
    EXPECT_FALSE(app_->look_previews.pending_effects.has_value());
    EXPECT_FLOAT_EQ(in_force().contrast, 0.3f);
    EXPECT_EQ(log.count("could not save the settings: "), 2u);
    EXPECT_EQ(log.count("Couldn't save your settings: "), 0u);
}

}  // namespace
}  // namespace glimmerframe
