// Tab and Shift+Tab over the whole window on a headless runner: the focus
// walks every control in reading order, across the panels, through the side
// panel's scrolling area and inside the settings window and the dialogs, and
// the ring follows it.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/runner.h"
#include "app/ui_probe.h"
#include "engine/commands.h"
#include "helpers/scoped_env.h"
#include "helpers/temp_dir.h"
#include "link/paired_phones.h"
#include "records/settings.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::ScopedEnv;

class FocusOrder : public ::testing::Test {
protected:
    FocusOrder()
        : home_("gf-focus-order"),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          home_env_("HOME", home_.path().string()),
          path_("PATH", (home_.path() / "no-programs").string()),
          runner_(testing::shared_font_atlas(), ImVec2(1280, 800)) {
        install_ui_probe(&probe_);
    }
    ~FocusOrder() override { install_ui_probe(nullptr); }

    void start(bool onboarded) {
        Settings settings;
        settings.onboarded = onboarded;
        settings.auto_connect = false;
        settings.effects.brightness = 0.2f;  // so "Reset" is enabled
        ASSERT_TRUE(save_settings_to(home_.path() / "config" / "glimmerframe", settings).ok());
        AppStartOptions options;
        options.args = {"glimmerframe-app"};
        options.start_tray = [](TrayStart) -> Result<TrayHandle> { return TrayHandle{}; };
        app_ = App::create(runner_.context(), std::move(options));
        ImGui::SetCurrentContext(runner_.imgui());
        frame();
    }

    void frame() {
        probe_.begin_frame();
        runner_.frame(*app_);
    }

    // A Tab (or Shift+Tab) pressed in one frame and released in the next.
    void tab(bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyShift = shift;
        io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = true;
        frame();
        io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = false;
        io.KeyShift = false;
        frame();
    }

    // The control with the keyboard focus in the last frame.
    const ProbedWidget* focused() const {
        const ImGuiID nav = ImGui::GetCurrentContext()->NavId;
        for (const auto& w : probe_.widgets())
            if (nav != 0 && w.id == nav && w.kind != WidgetKind::Frame) return &w;
        for (const auto& w : probe_.widgets())  // text fields report themselves as frames
            if (nav != 0 && w.id == nav) return &w;
        return nullptr;
    }

    // Checks that the ring is around the focused control and that the
    // control is in view inside its (scrolled) area; returns its label.
    std::string focused_label_with_ring() {
        const ProbedWidget* w = focused();
        if (!w) {
            ADD_FAILURE() << "no focused control";
            return "";
        }
        const auto rings = probe_.by_helper("focus_ring");
        EXPECT_EQ(rings.size(), 1u) << w->label;
        if (!rings.empty()) {
            EXPECT_EQ(rings[0]->rect.min.x, w->rect.min.x - 2) << w->label;
            EXPECT_EQ(rings[0]->rect.min.y, w->rect.min.y - 2) << w->label;
            EXPECT_EQ(rings[0]->rect.max.y, w->rect.max.y + 2) << w->label;
        }
        const ImGuiWindow* area = ImGui::GetCurrentContext()->NavWindow;
        EXPECT_TRUE(area && area->InnerRect.Contains(ImRect(w->rect.min, w->rect.max)))
            << w->label << " is out of view at y " << w->rect.min.y;
        return w->label;
    }

    // Tabs (or Shift+Tabs) until the focus comes back to where it started;
    // the labels in the order reached, the start first.
    std::vector<std::string> walk(bool shift) {
        std::vector<std::string> labels{focused_label_with_ring()};
        for (int i = 0; i < 80; ++i) {
            tab(shift);
            std::string label = focused_label_with_ring();
            if (label == labels.front()) return labels;
            labels.push_back(std::move(label));
        }
        ADD_FAILURE() << "the focus never came back to " << labels.front();
        return labels;
    }

    testing::TempDir home_;
    ScopedEnv config_, home_env_, path_;
    HeadlessRunner runner_;
    UiProbe probe_;
    std::unique_ptr<App> app_;
};

std::string joined(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& l : labels) out += (out.empty() ? "" : " | ") + l;
    return out;
}

TEST_F(FocusOrder, TabWalksEveryControlOfTheWindowAndTheEffectsTabAndShiftTabWalksBack) {
    start(true);
    app_->side_tab = 2;
    frame();
    app_->focus_ring = true;

    // From no focus, Tab starts at the window's first control: the phone
    // menu in the middle of the top bar, then the bar's buttons left to right.
    tab();
    const ProbedWidget* pill = focused();
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->helper, "phone_menu");
    const std::vector<std::string> forward = walk(false);
    SCOPED_TRACE(joined(forward));
    ASSERT_GE(forward.size(), 3u);
    EXPECT_EQ(forward[1], "Guide");
    EXPECT_EQ(forward[2], "Settings");

    // Then the central area, then the side panel: its tabs and every enabled
    // control of the Effects tab, the ones below the fold scrolled into view.
    const std::vector<std::string> side = {"Video",      "Picture",  "Effects",    "Original", "Warm",  "Cool",
                                           "B&W",        "Vivid",    "Studio",     "Fade",     "Brightness",
                                           "Contrast",   "Saturation", "Warmth",   "Reset",    "Off",   "Blur",
                                           "Image"};
    ASSERT_GE(forward.size(), 3 + side.size());
    EXPECT_EQ(std::vector<std::string>(forward.end() - static_cast<std::ptrdiff_t>(side.size()), forward.end()), side);
    const std::vector<std::string> central(forward.begin() + 3,
                                           forward.end() - static_cast<std::ptrdiff_t>(side.size()));
    EXPECT_NE(std::find(central.begin(), central.end(), "See all"), central.end());

    // Shift+Tab goes back the same way.
    const std::vector<std::string> backward = walk(true);
    std::vector<std::string> expected{forward.front()};
    expected.insert(expected.end(), forward.rbegin(), forward.rend() - 1);
    EXPECT_EQ(backward, expected);
}

TEST_F(FocusOrder, TabLeavesAFocusedSliderWhoseArrowsStillStepIt) {
    start(true);
    app_->side_tab = 2;
    frame();
    app_->focus_ring = true;
    for (int i = 0; i < 40 && (!focused() || focused()->label != "Brightness"); ++i) tab();
    ASSERT_EQ(focused_label_with_ring(), "Brightness");
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[ImGuiKey_RightArrow]] = true;
    frame();
    io.KeysDown[io.KeyMap[ImGuiKey_RightArrow]] = false;
    frame();
    EXPECT_FLOAT_EQ(engine_status(app_->engine_handle).settings.effects.brightness, 0.21f);
    EXPECT_EQ(focused_label_with_ring(), "Brightness");
    tab();
    EXPECT_EQ(focused_label_with_ring(), "Contrast");
    tab(true);
    tab(true);
    EXPECT_EQ(focused_label_with_ring(), "Fade");
}

TEST_F(FocusOrder, TheSettingsWindowKeepsTheFocusInsideAndATextFieldTakesTypingAndLetsGo) {
    start(true);
    app_->settings_draft = engine_status(app_->engine_handle).settings;
    app_->settings_open = true;
    frame();
    app_->focus_ring = true;

    tab();
    const std::vector<std::string> forward = walk(false);
    SCOPED_TRACE(joined(forward));
    // Rows top to bottom, the chips of a row left to right; "Apply" is
    // disabled while nothing changed.
    const std::vector<std::string> expected = {"1080p",
                                               "30",
                                               "60",
                                               "##virtual_camera_device",
                                               "Use the GPU to decode",
                                               "Choose folder…",
                                               "MP4",
                                               "MKV",
                                               "Connect to a phone automatically",
                                               "Start when I log in",
                                               "Keep running in the tray when closed",
                                               "Pair a phone",
                                               "Open-source licenses"};
    EXPECT_EQ(forward, expected);
    const std::vector<std::string> backward = walk(true);
    std::vector<std::string> reversed{forward.front()};
    reversed.insert(reversed.end(), forward.rbegin(), forward.rend() - 1);
    EXPECT_EQ(backward, reversed);

    // Tab into the device field starts editing it; the next Tab ends that.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int i = 0; i < 20 && focused() && focused()->label != "60"; ++i) tab();
    tab();
    ASSERT_EQ(focused_label_with_ring(), "##virtual_camera_device");
    EXPECT_EQ(g.ActiveId, g.NavId) << "the field does not take typing";
    tab();
    EXPECT_EQ(focused_label_with_ring(), "Use the GPU to decode");
    EXPECT_EQ(g.ActiveId, 0u);
}

TEST_F(FocusOrder, AnOpenDropDownFollowsItsButtonAndADialogHoldsTheFocus) {
    start(false);  // the first-run guide is open over the window
    app_->focus_ring = true;
    tab();
    const std::vector<std::string> guide = walk(false);
    SCOPED_TRACE(joined(guide));
    EXPECT_NE(std::find(guide.begin(), guide.end(), "Skip guide"), guide.end());
    for (const auto& label : guide) EXPECT_NE(label, "Settings") << "the focus left the dialog";

    app_->guide_open = false;
    app_->settings_draft = engine_status(app_->engine_handle).settings;
    app_->settings_open = true;
    frame();
    frame();
    // With the keyboard in use the window opens with its first control focused.
    ASSERT_EQ(focused_label_with_ring(), "1080p");
    // Space opens the size list with its first entry focused; the entries
    // come next in the order, then the row after the button, and Shift+Tab
    // walks back through them to the button.
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[ImGuiKey_Space]] = true;
    frame();
    io.KeysDown[io.KeyMap[ImGuiKey_Space]] = false;
    frame();
    const ImGuiWindow* list = ImGui::FindWindowByName("##virtual_camera_size_list");
    ASSERT_TRUE(list && list->Active) << "Space did not open the size list";
    ImGuiContext& g = *ImGui::GetCurrentContext();
    std::vector<ImGuiID> entries;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) tab();
        EXPECT_EQ(g.NavWindow, list) << "entry " << i;
        EXPECT_EQ(std::find(entries.begin(), entries.end(), g.NavId), entries.end()) << "entry " << i;
        entries.push_back(g.NavId);
    }
    tab();
    EXPECT_EQ(focused_label_with_ring(), "30");
    for (int i = 3; i >= 0; --i) {
        tab(true);
        EXPECT_EQ(g.NavId, entries[static_cast<std::size_t>(i)]) << "entry " << i;
    }
    tab(true);
    EXPECT_EQ(focused_label_with_ring(), "1080p");
}

// Only the paired phones in view are drawn, yet Tab and Shift+Tab reach
// every row's Forget in name order, each scrolled into view.
TEST_F(FocusOrder, TabReachesEveryPairedPhoneRowBeyondTheRowsInView) {
    constexpr int kPhones = 40;
    std::vector<PairedPhone> stored;
    for (int i = kPhones - 1; i >= 0; --i) {
        Fingerprint fingerprint;
        fingerprint.bytes[0] = static_cast<std::uint8_t>(i);
        stored.push_back(PairedPhone{fingerprint.to_string(), fmt::format("Phone {:02}", i), std::nullopt});
    }
    const std::filesystem::path config = home_.path() / "config" / "glimmerframe";
    std::filesystem::create_directories(config);
    testing::spit(config / "paired-phones.json", paired_phones_to_json(stored));
    start(true);
    app_->settings_draft = engine_status(app_->engine_handle).settings;
    app_->settings_open = true;
    frame();
    app_->focus_ring = true;

    // The name drawn on the focused Forget's row.
    auto focused_row = [&]() -> std::string {
        const std::string label = focused_label_with_ring();
        if (label != "Forget") return label;
        const ProbedWidget* forget = focused();
        for (const auto& w : probe_.widgets())
            if (w.label.starts_with("Phone ") && w.rect.max.y > forget->rect.min.y && w.rect.min.y < forget->rect.max.y)
                return w.label;
        ADD_FAILURE() << "no name beside the focused Forget";
        return "";
    };
    std::vector<std::string> names;
    for (int i = 0; i < kPhones; ++i) names.push_back(fmt::format("Phone {:02}", i));

    tab();
    for (int i = 0; i < 40 && focused_row() != "Keep running in the tray when closed"; ++i) tab();
    ASSERT_EQ(focused_row(), "Keep running in the tray when closed");
    std::vector<std::string> forward;
    for (int i = 0; i < kPhones; ++i) {
        tab();
        forward.push_back(focused_row());
    }
    EXPECT_EQ(forward, names) << joined(forward);
    tab();
    EXPECT_EQ(focused_row(), "Pair a phone");

    std::vector<std::string> backward;
    for (int i = 0; i < kPhones; ++i) {
        tab(true);
        backward.push_back(focused_row());
    }
    EXPECT_EQ(backward, std::vector<std::string>(names.rbegin(), names.rend())) << joined(backward);
    tab(true);
    EXPECT_EQ(focused_row(), "Keep running in the tray when closed");
}

}  // namespace
}  // namespace glimmerframe
