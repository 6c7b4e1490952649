// The strip drawn headless: its wide and stacked layouts, the capture row's
// decisions (labels, the dot's pulse, tile sizes and crops) and what the
// row shows and does without a phone.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/app.h"
#include "app/strip/capture_row.h"
#include "app/strip/strip_layout.h"
#include "helpers/engine_status_builder.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testing::UiHarness;
namespace fs = std::filesystem;

TEST(CaptureRow, RecordLabels) {
    EXPECT_EQ(record_button_label(std::nullopt), "Record");
    // Elapsed time is cut to whole seconds, not rounded, so 59.999 s still reads 00:59. Minutes
    // never roll over into hours: 3725 s is 62 x 60 + 5 and reads 62:05, and 6000 s needs a third
    // minutes digit.
    struct Case {
        std::chrono::nanoseconds elapsed;
        const char* label;
    } cases[] = {{0s, "Stop  00:00"},         {59s + 999ms, "Stop  00:59"}, {60s, "Stop  01:00"},
                 {3725s, "Stop  62:05"},      {6000s, "Stop  100:00"}};
    for (const auto& c : cases) EXPECT_EQ(record_button_label(c.elapsed), c.label);
}

TEST(CaptureRow, TheDotPulsesOncePerSecond) {
    // The values fit 0.55 + 0.45 x |cos(pi x t)| with t in seconds: full at 0 s and 1 s, 0.55 at
    // the half seconds, about 0.868 at 0.25 s. A disabled dot is scaled by 0.4, so 0.55 becomes
    // 0.22. Without a recording there is no pulse.
    struct Case {
        std::optional<std::chrono::nanoseconds> elapsed;
        bool enabled;
        float alpha;
    } cases[] = {{std::nullopt, true, 1.0f}, {std::nullopt, false, 0.4f}, {0s, true, 1.0f},   {500ms, true, 0.55f},
                 {1s, true, 1.0f},           {1500ms, true, 0.55f},     {250ms, true, 0.55f + 0.45f * 0.70710678f},
                 {500ms, false, 0.22f}};
    for (const auto& c : cases)
        EXPECT_NEAR(record_dot_alpha(c.elapsed, c.enabled), c.alpha, 1e-4)
            << (c.elapsed ? c.elapsed->count() : -1) << " ns, enabled " << c.enabled;
}

TEST(CaptureRow, TileSizesAndCrops) {
    // The tile's width follows the row's between the limits 44 and 112, and its height is the
    // width over 1.6 to the nearest point: 79 / 1.6 = 49.4 gives 49. A row of no width still gets
    // the smallest tile.
    struct Size {
        float w;
        float tw, th;
    } sizes[] = {{700, 79, 49}, {560, 56, 35}, {300, 44, 28}, {1200, 112, 70}, {0, 44, 28}};
    for (const auto& s : sizes) {
        EXPECT_EQ(capture_tile_size(s.w).width, s.tw) << s.w;
        EXPECT_EQ(capture_tile_size(s.w).height, s.th) << s.w;
    }
    // The picture fills a 1.6:1 tile and loses what sticks out. 16:9 is 1.778 wide, so 1.6 / 1.778
    // = 0.9 of the width stays, with 0.05 cut from each side.
    const TileCrop wide = capture_tile_crop(1920, 1080);
    EXPECT_NEAR(wide.u0, 0.05f, 0.001f);
    EXPECT_NEAR(wide.u1, 0.95f, 0.001f);
    EXPECT_EQ(wide.v0, 0.0f);
    EXPECT_EQ(wide.v1, 1.0f);
    // Too tall for the tile, so the cut is at top and bottom: 0.5625 / 1.6 = 0.35 of the height
    // stays, centred from about 0.32 to 0.68.
    const TileCrop tall = capture_tile_crop(1080, 1920);
    EXPECT_EQ(tall.u0, 0.0f);
    EXPECT_EQ(tall.u1, 1.0f);
    EXPECT_NEAR(tall.v0, 0.32f, 0.005f);
    EXPECT_NEAR(tall.v1, 0.68f, 0.005f);
    const TileCrop none = capture_tile_crop(0, 0);  // no division by zero
    // A 0 / 0 would give NaN, which does not equal 0, so this comparison would catch it.
    EXPECT_EQ(none.u0, 0.0f);
}

// Draws the strip from `app`, `status` and `frame_width`, which a test changes between frames.
// `ui` is declared after the app and the status and is therefore destroyed before them, while what
// its callback draws still exists.
struct StripUi : ::testing::Test {
    testing::TempDir dir{"gf-strip-ui"};
    App app;
    EngineStatus status;
    UiHarness ui{ImVec2(1400, 600)};
    float frame_width = 1028;

    StripUi() {
        gst_init(nullptr, nullptr);
        Settings settings;
        settings.captures_dir = (dir.path() / "captures").string();
        app.engine_handle = assemble_engine_handle(settings, std::string("no microphone"), std::string("none"));
        status = testing::EngineStatusBuilder().settings(settings).build();
        // The callback captures the fixture, not copies, so each frame uses the current width and
        // status. The panel's top left corner is at (10, 20) and it is 220 high; the expected
        // positions below start from there.
        ui.show([this] { strip_panel(Rect{ImVec2(10, 20), ImVec2(10 + frame_width, 20 + 220)}, app, status); });
    }
    // Finds a section by its label among those the probe holds, or gives nullptr if it was not
    // drawn. Tests look sections up again after drawing a frame instead of keeping the old
    // pointer.
    const ProbedWidget* section(const char* name) const {
        for (const auto* w : ui.probe().by_helper("strip_section"))
            if (w->label == name) return w;
        return nullptr;
    }
};

TEST_F(StripUi, WideFromAThousandPointsStackedBelow) {
    frame_width = 1000 + 28;  // the frame's inner margin is 14 on each side
    ui.frame();
    const ProbedWidget *capture = section("Capture"), *scenes = section("Scenes");
    ASSERT_TRUE(capture && scenes);
    EXPECT_EQ(capture->rect.min.x, 24);
    // The gap between the columns takes 11 + 1 + 11 = 23 of the 1000 points; half of the remaining
    // 977 is 488.5, cut to 488.
    EXPECT_EQ(capture->rect.width(), 488);
    EXPECT_EQ(scenes->rect.min.x, 24 + 488 + 11 + 1 + 11);
    EXPECT_EQ(scenes->rect.min.y, capture->rect.min.y);
    // "See all" ends the capture column's header, not the window's.
    EXPECT_NEAR(ui.widget("See all").rect.max.x, capture->rect.max.x, 0.5f);
    const auto dividers = ui.probe().by_helper("strip_divider");
    ASSERT_EQ(dividers.size(), 1u);
    EXPECT_EQ(dividers[0]->rect.width(), 1);
    EXPECT_EQ(dividers[0]->rect.min.y, 34);
    EXPECT_EQ(dividers[0]->rect.max.y, 20 + 220 - 14) << "the divider runs the whole height";

    frame_width = 999 + 28;
    ui.frame();
    capture = section("Capture");
    scenes = section("Scenes");
    ASSERT_TRUE(capture && scenes);
    // One point narrower and the sections stack: each starts at the same left edge, the capture
    // section has the full inner width, and the divider lies between them with 6 points on either
    // side.
    EXPECT_EQ(capture->rect.width(), 999);
    EXPECT_EQ(scenes->rect.min.x, capture->rect.min.x);
    EXPECT_EQ(scenes->rect.min.y, capture->rect.max.y + 6 + 1 + 6);
    // The limit is compared without rounding: 999.9 would round to 1000 but still stacks.
    EXPECT_TRUE(strip_layout_for(999.9f).wide == false);
    EXPECT_TRUE(strip_layout_for(1000.0f).wide);
}

TEST_F(StripUi, WithoutAPhoneNothingCanBeCaptured) {
    ui.frame();
    const ProbedWidget& record = ui.widget("Record");
    EXPECT_FALSE(record.enabled);
    EXPECT_EQ(record.tooltip, "Connect a phone to record.");
    EXPECT_FALSE(ui.widget("Take snapshot").enabled);
    EXPECT_NE(ui.probe().find("Recordings and snapshots appear here."), nullptr);
    EXPECT_NE(ui.probe().find("See all"), nullptr);
    // A click on the disabled button must leave no request behind, or a later frame could take a
    // snapshot nobody could ask for.
    ui.click("Take snapshot");
    EXPECT_FALSE(app.strip_state.snapshot_request);

    // A phone whose video has not started yet: still disabled.
    PhoneStatus phone;
    status = testing::EngineStatusBuilder().settings(status.settings).connected(phone).build();
    ui.frame();
    EXPECT_FALSE(ui.widget("Record").enabled);
    phone.frames_decoded = 1;
    status = testing::EngineStatusBuilder().settings(status.settings).connected(phone).build();
    ui.frame();
    EXPECT_TRUE(ui.widget("Record").enabled);
    EXPECT_TRUE(ui.widget("Take snapshot").enabled);
}

TEST_F(StripUi, ARecordingThatCannotStartSaysWhyOnTheMessageLine) {
    PhoneStatus phone;  // the status says connected; the session is already gone
    phone.frames_decoded = 5;
    status = testing::EngineStatusBuilder().settings(status.settings).connected(phone).build();
    ui.frame();
    ui.click("Record");
    // Draws once more after the click, so that the message it posted is on screen when the probe
    // is searched.
    ui.frame();
    ASSERT_TRUE(app.strip_state.status);
    EXPECT_TRUE(app.strip_state.status->is_error);
    EXPECT_NE(ui.probe().find("Couldn't start recording: no phone is connected"), nullptr);

    ui.click("Take snapshot");
    // The click both records the request in the strip and asks the preview for a frame. None
    // arrives here, so the request stays pending and the button is disabled in the next frame.
    EXPECT_TRUE(app.strip_state.snapshot_request);
    EXPECT_TRUE(app.engine_handle.preview->snapshot_wanted);
    ui.frame();
    EXPECT_FALSE(ui.widget("Take snapshot").enabled) << "one snapshot at a time";
}

TEST_F(StripUi, TilesOpenTheirCaptures) {
    // xdg-open replaced by a stand-in that writes down its argument.
    const fs::path bin = dir.path() / "bin", log = dir.path() / "xdg-open.log";
    fs::create_directories(bin);
    // Streaming a path writes it in double quotes, which also quotes it for the shell. The
    // temporary stream closes at the end of the statement, so the script is complete before it is
    // made executable and run.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << log << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

    app.strip_state.captures = {
        CaptureEntry{dir.path() / "Glimmer Frame 1.mp4", {}, CaptureKind::Recording},
        CaptureEntry{dir.path() / "Glimmer Frame 2.jpg", {}, CaptureKind::Snapshot},
    };
    frame_width = 700 + 28;
    ui.frame();
    const ProbedWidget& first = ui.widget("Open Glimmer Frame 1.mp4");
    EXPECT_EQ(first.rect.width(), 79);
    EXPECT_EQ(first.rect.height(), 49);
    EXPECT_EQ(first.tooltip, "Glimmer Frame 1.mp4\nClick to open. Right-click (or Shift+F10) for more.");
    EXPECT_LT(first.rect.min.x, ui.widget("Open Glimmer Frame 2.jpg").rect.min.x);
    EXPECT_EQ(ui.probe().find("Recordings and snapshots appear here."), nullptr);

    ui.click("Open Glimmer Frame 2.jpg");
    const bool opened = testing::wait_until([&] { return fs::exists(log); }, 20s);
    ::setenv("PATH", old_path.c_str(), 1);
    // Asserted only after PATH is restored, so a failure here does not leave the changed PATH to
    // later tests.
    ASSERT_TRUE(opened);
    // The script joins its arguments and appends, so an exact match also shows that one path was
    // passed and one launch was made.
    EXPECT_EQ(testing::slurp(log), (dir.path() / "Glimmer Frame 2.jpg").string() + "\n");
}

TEST_F(StripUi, TheCaptureRowCentresItsItemsAndKeepsItsHeight) {
    for (const float width : {700.0f, 1100.0f}) {  // stacked, then wide
        SCOPED_TRACE(width);
        frame_width = width + 28;
        // The app outlives each pass of the loop, so the row is emptied again to measure its
        // resting position at this width.
        app.strip_state.captures.clear();
        app.strip_state.status.reset();
        ui.frame();
        // When stacked, the scenes lie below the capture row, so their top moves if the row's
        // height changes. Side by side they share its top, and there the centre checks carry the
        // test.
        const float scenes_top = section("Scenes")->rect.min.y;
        const float record_centre = ui.widget("Record").rect.center().y;
        EXPECT_FLOAT_EQ(ui.widget("Take snapshot").rect.center().y, record_centre);

        app.strip_state.captures = {CaptureEntry{dir.path() / "Glimmer Frame 1.jpg", {}, CaptureKind::Snapshot}};
        ui.frame();
        EXPECT_FLOAT_EQ(ui.widget("Record").rect.center().y, record_centre) << "the first capture moves the row";
        EXPECT_FLOAT_EQ(ui.widget("Open Glimmer Frame 1.jpg").rect.center().y, record_centre);
        EXPECT_FLOAT_EQ(section("Scenes")->rect.min.y, scenes_top);

        post_status(app.strip_state, "Moved Glimmer Frame 1.jpg to the Trash.", false);
        ui.frame();
        ASSERT_NE(ui.probe().find("Moved Glimmer Frame 1.jpg to the Trash."), nullptr);
        EXPECT_FLOAT_EQ(section("Scenes")->rect.min.y, scenes_top) << "a message moves the scenes";
    }
}

}  // namespace
}  // namespace glimmerframe
