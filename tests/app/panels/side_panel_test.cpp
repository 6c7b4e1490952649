// The side panel: its three tabs and the virtual-camera button, drawn
// headless over an App without engine threads.
#include "app/panels/side_panel.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <imgui_internal.h>

#include "app/panels/panel_fixture.h"
#include "app/focus_ring.h"
#include "engine/engine_state.h"
#include "helpers/log_capture.h"

namespace glimmerframe {
namespace {

using testing::PanelFixture;

// Checks the helpers behind the panel first: the button's text and request, its fill colour and
// the text of a failed save. The later tests drive the whole panel: they set the fixture's
// camera_, phone_ or the app's side_tab, draw a frame, then look widgets up by their label in the
// probe. Since the probe describes what was drawn, a changed input needs a frame before it is
// read. Clicks are judged by their effect on the engine state or on the next drawing.
TEST(VirtualCameraButton, TextEnabledRequestAndTooltipPerStatus) {
    struct Case {
        VirtualCameraStatus status;
        std::string_view text;
        bool enabled;
        // Empty when a click has nothing to ask for; otherwise true asks for the camera to start
        // and false for it to stop.
        std::optional<bool> turn_on;
        std::string_view tooltip;
    } cases[] = {
        {{VirtualCameraStatus::Starting{}}, "Starting virtual camera…", false, std::nullopt, ""},
        {{VirtualCameraStatus::Running{"/dev/video10"}}, "Stop virtual camera", true, false,
         "Other apps stop seeing the phone. The preview keeps working."},
        {{VirtualCameraStatus::NotLoaded{"x"}}, "Start virtual camera", true, true,
         "The virtual camera isn't set up yet; see the message above the preview."},
        {{VirtualCameraStatus::InUse{"x"}}, "Start virtual camera", true, true,
         "Another program is using the virtual camera; see the message above the preview."},
        {{VirtualCameraStatus::Off{}}, "Start virtual camera", true, true, ""},
    };
    for (const auto& c : cases) {
        const VirtualCameraButton b = virtual_camera_button(c.status);
        EXPECT_EQ(b.text, c.text);
        EXPECT_EQ(b.enabled, c.enabled) << c.text;
        EXPECT_EQ(b.turn_on, c.turn_on) << c.text;
        EXPECT_EQ(b.tooltip, c.tooltip) << c.text;
    }
    // Fill: hover lightens, disabled halves every channel, alpha included.
    EXPECT_EQ(wide_action_fill(false, true), (Color32{255, 200, 0, 255}));
    // Hover moves each channel 15% of the way to white: 200 + 0.15 × 55 gives 208, and 0 + 0.15 ×
    // 255 gives 38.
    EXPECT_EQ(wide_action_fill(true, true), (Color32{255, 208, 38, 255}));
    // Hover is set here too but has no effect on a disabled button: the result is half of 200, not
    // half of the lightened 208.
    EXPECT_EQ(wide_action_fill(true, false), (Color32{128, 100, 0, 128}));
}

TEST(SettingsSaveError, NamesTheCauseOnce) {
    // Each context goes in front of the text so far, so the full chain starts with "could not save
    // the settings". For this kind that outermost part is dropped, because the fixed prefix
    // already says it.
    const Error e = Error::message("Permission denied")
                        .context("could not write settings.json")
                        .context("could not save the settings")
                        .with_kind(ErrorKind::SettingsNotSaved);
    EXPECT_EQ(settings_save_error_text(e),
              "Couldn't save your settings: could not write settings.json: Permission denied");
    // Any other failure keeps its whole chain.
    EXPECT_EQ(settings_save_error_text(Error::io(28).context("writing settings.json")),
              "Couldn't save your settings: writing settings.json: No space left on device");

    // The saver's own failure, where no configuration folder can exist.
    testing::TempDir dir{"gf-save-error"};
    // A plain file in place of the configuration home makes creating a folder below it fail for
    // every user, even root, which permission bits would not stop.
    testing::spit(dir.path() / "not-a-folder", "x");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // A copy, because setenv may invalidate the pointer that getenv returned. The pointer itself
    // is only tested for null afterwards, which tells an unset variable from an empty one.
    const std::string kept = old ? old : "";
    setenv("XDG_CONFIG_HOME", (dir.path() / "not-a-folder").c_str(), 1);
    const Status saved = save_engine_settings(default_settings());
    // The environment is put back before the first assertion, since a failing ASSERT leaves the
    // test at once and later tests would inherit the broken folder.
    if (old) setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    ASSERT_FALSE(saved.ok());
    const std::string text = settings_save_error_text(saved.error());
    EXPECT_EQ(text.rfind("Couldn't save your settings: ", 0), 0u) << text;
    EXPECT_EQ(text.find("could not save the settings"), std::string::npos) << text;
}

class SidePanel : public PanelFixture {};

// Reads the flag through the state's with() and returns it by value. The tests use it to see
// whether a click reached the engine state.
bool camera_off(const App& app) {
    return app.engine_handle.state->with([](const EngineState& s) { return s.camera_off; });
}

TEST_F(SidePanel, TheButtonAsksTheEngineOnlyWhenItCan) {
    camera_ = VirtualCameraStatus{VirtualCameraStatus::Starting{}};
    ui_->frame();
    EXPECT_FALSE(ui_->widget("Starting virtual camera…").enabled);
    // The click on the disabled button must leave the request flag as it was, which the next line
    // checks.
    ui_->click("Starting virtual camera…");
    EXPECT_FALSE(camera_off(*app_));
    EXPECT_EQ(ui_->widget("Starting virtual camera…").tooltip, "");

    camera_ = VirtualCameraStatus{VirtualCameraStatus::Running{"/dev/video10"}};
    ui_->frame();
    ui_->click("Stop virtual camera");
    EXPECT_TRUE(camera_off(*app_));
    // The text follows the engine's status, not the click.
    EXPECT_NE(ui_->probe().find("Stop virtual camera"), nullptr);

    // The flag is still set from the stop click above, so finding it false at the end proves that
    // the start click cleared it.
    camera_ = VirtualCameraStatus{VirtualCameraStatus::NotLoaded{"/dev/video10 does not exist"}};
    ui_->frame();
    const ProbedWidget& start = ui_->widget("Start virtual camera");
    EXPECT_EQ(start.tooltip, "The virtual camera isn't set up yet; see the message above the preview.");
    ui_->click("Start virtual camera");
    EXPECT_FALSE(camera_off(*app_));
}

// The engine's saver logs the failure; showing it adds no second record.
TEST_F(SidePanel, AFailedSaveIsLoggedOnceAndShown) {
    // Replacing the folder with a file of the same name makes the save inside apply_settings fail.
    std::filesystem::remove_all(config_folder());
    testing::spit(config_folder(), "a file where the folder should be");
    testing::LogCapture log;
    // The capture is already running, so it sees both places that could log: the save itself and
    // the reporting of its result to the status strip.
    report_settings_save(*app_, apply_settings(app_->engine_handle, default_settings()));
    ASSERT_TRUE(app_->strip_state.status);
    EXPECT_EQ(app_->strip_state.status->text.rfind("Couldn't save your settings: ", 0), 0u);
    std::vector<std::string> about_saving;
    for (const std::string& line : log.lines()) {
        std::string lower = line;
        // The parameter is unsigned char because tolower is undefined for negative char values,
        // which UTF-8 bytes can be.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Matching two words in any case, rather than one exact sentence, also catches a second
        // record that is worded differently.
        if (lower.find("save") != std::string::npos && lower.find("settings") != std::string::npos)
            about_saving.push_back(line);
    }
    EXPECT_EQ(about_saving.size(), 1u) << ::testing::PrintToString(about_saving);
}

TEST_F(SidePanel, TabsSwitchInTheSameFrameAndLargeValuesShowEffects) {
    EXPECT_EQ(ui_->widget("Video").selected, true);
    EXPECT_NE(ui_->probe().find("Connect a phone to change its camera settings. Choose one from the menu at the top."),
              nullptr);
    // Tabs count from 0 in the order Video, Picture, Effects, so this click must store 2.
    ui_->click("Effects");
    EXPECT_EQ(app_->side_tab, 2);
    // The frame of the click already drew the effects tab.
    EXPECT_NE(ui_->probe().find("Original"), nullptr);

    // An index past the last tab, as a stored value might be, must still draw a valid tab: 7 shows
    // Effects, and a click on another tab then works as usual.
    app_->side_tab = 7;
    ui_->frame();
    EXPECT_EQ(ui_->widget("Effects").selected, true);
    EXPECT_NE(ui_->probe().find("Original"), nullptr);
    ui_->click("Picture");
    EXPECT_EQ(app_->side_tab, 1);
    EXPECT_EQ(ui_->probe().find("Original"), nullptr);
}

TEST_F(SidePanel, ButtonStaysBelowATallTabTwelvePointsUnderTheArea) {
    app_->side_tab = 2;  // the effects tab is taller than the area
    // Two frames give the layout time to settle after the tab change before positions are read.
    ui_->frame();
    ui_->frame();
    const Rect button = ui_->widget("Starting virtual camera…").rect;
    const Rect tabs = ui_->widget("tabs").rect;
    EXPECT_EQ(button.height(), 44);
    // The card's 12-point margins inside the 720-high column.
    EXPECT_NEAR(button.max.y - tabs.min.y, 720 - 24, 2);
    const Rect hint =
        ui_->widget("Effects are added on this computer, so they work with any phone and every video app.").rect;
    // The probe also reports widgets that are scrolled out of view, so the hint's position can be
    // compared with the button's.
    EXPECT_GT(hint.min.y, button.min.y) << "the end of the tab lies below the area, to be scrolled to";
}

TEST_F(SidePanel, TheAreaIsOnlyAsTallAsItsTabSoTheButtonFollowsAShortOne) {
    app_->side_tab = 2;
    ui_->frame();
    ui_->frame();
    // The lower edge of the card, worked out from the top of the tabs: 720 less two margins of 12
    // is 696 points further down. It is measured on the tall tab and reused for the short one.
    const float card_bottom = ui_->widget("tabs").rect.min.y + 720 - 24;
    // The button is looked up by its drawing helper because its label changes with the camera
    // status.
    EXPECT_NEAR(ui_->probe().by_helper("wide_action_button").at(0)->rect.max.y, card_bottom, 2) << "a tall tab fills the area";

    ui_->click("Video");
    ui_->frame();
    const Rect hint =
        ui_->widget("Connect a phone to change its camera settings. Choose one from the menu at the top.").rect;
    const Rect button = ui_->probe().by_helper("wide_action_button").at(0)->rect;
    EXPECT_NEAR(button.min.y - hint.max.y, 12, 1) << "the button sits 12 points under the short tab";
    // The 300 points of slack show that the button really moved up and did not just shift by a
    // rounding error.
    EXPECT_LT(button.max.y, card_bottom - 300);
}

// Builds a phone whose state disagrees with its only camera: 640 × 480 is not among the formats,
// and zoom 0.5 lies below the range of 1.0 to 5.0. Tests that need a matching size overwrite width
// and height.
PhoneStatus phone_with_720p_only() {
    PhoneStatus phone;
    Camera cam;
    cam.id = "0";
    cam.name = "Back";
    cam.zoom = Range<double>{1.0, 5.0};
    cam.formats = {{1280, 720, {24, 30, 60}}};
    phone.capabilities.cameras = {cam};
    State state;
    state.camera = "0";
    state.width = 640;  // a size the camera does not list
    state.height = 480;
    state.fps = 30;
    state.codec = "hevc";
    state.bitrate = 7500000;
    state.zoom = 0.5;
    phone.state = state;
    return phone;
}

TEST_F(SidePanel, TheCameraTabsShowThePhonesStateAndWhatTheLensCannotFilm) {
    // A status without a state stands for a phone that is connected but has not reported its
    // settings yet.
    phone_ = PhoneStatus{};
    ui_->frame();
    EXPECT_NE(ui_->probe().find("Waiting for the phone's settings…"), nullptr);

    phone_ = phone_with_720p_only();
    ui_->frame();
    const std::pair<const char*, const char*> presets[] = {
        {"Fast", "1080p · 30"}, {"Balanced", "1080p · 60"}, {"Best", "4K · 60"}};
    for (const auto& [name, detail] : presets) {
        const ProbedWidget& card = ui_->widget(name);
        // Each preset needs 1080p or 4K and the camera lists only 720p, so all three are faded and
        // their tooltips name the missing mode.
        EXPECT_FALSE(card.enabled) << name;
        EXPECT_EQ(card.tooltip, std::string("This lens can't film ") + detail + ".");
    }
    EXPECT_NE(ui_->probe().find("640 × 480 (VGA)"), nullptr) << "the combo box shows the state's size";
    EXPECT_EQ(ui_->probe().find("Frame rate"), nullptr) << "no rates for a size the camera does not list";
    EXPECT_EQ(ui_->widget("H.264").selected, false);
    EXPECT_EQ(ui_->widget("HEVC").selected, true);
    // The bitrate of 7500000 bits per second is shown in millions with one decimal.
    EXPECT_NE(ui_->probe().find("7.5 Mbps"), nullptr);

    ui_->click("Picture");
    EXPECT_NE(ui_->probe().find("1.0×"), nullptr) << "a zoom below the range shows its minimum";
    EXPECT_EQ(ui_->probe().find("Stabilization"), nullptr) << "the camera has no stabilisation";
    EXPECT_NE(ui_->probe().find("Refresh picture"), nullptr);
}

TEST_F(SidePanel, TheResolutionListAndTheTooltipsInsideTheAreaKeepTheirPadding) {
    phone_ = phone_with_720p_only();
    // The size now matches the listed format, so the combo box is labelled "1280 × 720 (720p)" and
    // its one entry can be the selected one.
    phone_->state->width = 1280;
    phone_->state->height = 720;
    ui_->frame();
    const ImVec2 padding = ImGui::GetStyle().WindowPadding;
    // With a padding of zero the comparisons below would also hold for a window that had lost its
    // padding.
    ASSERT_GT(padding.y, 0);

    const Rect best = ui_->widget("Best").rect;
    ui_->move_to(best.center());
    ui_->frame();
    ui_->frame();
    // This is ImGui's internal name for the first tooltip window. ImGui keeps a window after it is
    // hidden, so finding it is not enough and Active has to be checked as well.
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_TRUE(tooltip != nullptr && tooltip->Active) << "no tooltip over the faded preset";
    EXPECT_EQ(tooltip->WindowPadding.x, padding.x);
    EXPECT_EQ(tooltip->WindowPadding.y, padding.y);

    ui_->click("1280 × 720 (720p)");
    ui_->frame();
    const auto entries = ui_->probe().by_helper("size_entry");
    // One entry, because the camera lists a single format.
    ASSERT_EQ(entries.size(), 1u) << "the resolution list did not open";
    EXPECT_EQ(entries[0]->selected, true);
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    ASSERT_FALSE(g.OpenPopupStack.empty());
    // The last popup on the stack is the innermost open one, here the combo box's list.
    const ImGuiWindow* list = g.OpenPopupStack.back().Window;
    ASSERT_NE(list, nullptr);
    // The entry's highlight (its item rectangle, half an item gap larger than
    // the text) lies inside the list's frame, not cut at its top or left.
    EXPECT_EQ(list->WindowPadding.y, padding.y);
    EXPECT_GE(entries[0]->rect.min.y, list->Pos.y + 1);
    EXPECT_GE(entries[0]->rect.min.x, list->Pos.x + 1);
}

// A focused area's ring goes around it, not across the labels at its top.
TEST_F(SidePanel, TheRingAroundTheFocusedAreaLeavesItsTopLabelsClear) {
    phone_ = phone_with_720p_only();
    // Replaces what the fixture draws, so that the ring is painted after the panel, when the
    // focused area is known. The child window gives the panel its column of 344 × 720.
    ui_->show([this] {
        ImGui::BeginChild("##side_test", ImVec2(344, 720));
        side_panel(*app_, status());
        ImGui::EndChild();
        paint_focus_ring(true);
    });
    ui_->frame();
    ui_->click("Picture");
    ui_->press_keys({ImGuiKey_DownArrow});  // from the tabs into the area below them
    ui_->frame();
    const auto rings = ui_->probe().by_helper("focus_ring");
    ASSERT_EQ(rings.size(), 1u);
    const Rect ring = rings[0]->rect;
    for (const char* label : {"Zoom", "1.0×"}) {
        const Rect text = ui_->widget(label).rect;
        // The ring must enclose the label on the left, top and right first; a ring somewhere else
        // would pass the crossing check without proving anything.
        ASSERT_TRUE(ring.min.x < text.min.x && ring.min.y < text.min.y && ring.max.x > text.max.x)
            << "the ring is not around the area with " << label;
        int crossing = 0;
        // The ring is painted into the foreground draw list, so vertices inside the label's
        // rectangle count as crossing it.
        for (const ImDrawVert& v : ImGui::GetForegroundDrawList()->VtxBuffer)
            crossing += v.pos.x >= text.min.x && v.pos.x <= text.max.x && v.pos.y >= text.min.y && v.pos.y <= text.max.y;
        EXPECT_EQ(crossing, 0) << "the ring crosses " << label;
    }
}

}  // namespace
}  // namespace glimmerframe
