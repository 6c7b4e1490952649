// The theme's buttons and controls driven through a headless ImGui frame.
#include "app/widgets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/focus_ring.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::UiHarness;

// The grid counts in multiples of the step from zero, not from min: on -1..1 with step 5, x = 100
// gives 1, and 1 / 5 = 0.2 rounds to 0, where a grid starting at min would give -1. Halves go away
// from zero on both sides, so 2.5 becomes 3 and -6.5 becomes -7.
TEST(SliderValue, PointerPositionsSnapHalfAwayFromZero) {
    struct Case {
        double x, min, max, step, want;
    } cases[] = {
        {-50, 0, 10, 1, 0},      // left of the track: min
        {150, 0, 10, 1, 10},     // right of the track: max
        {25, 0, 10, 1, 3},       // 2.5 rounds up, away from zero
        {24.9, 0, 10, 1, 2},
        {35, -10, 0, 1, -7},     // -6.5 rounds down, away from zero
        {50, 0, 1, 0.25, 0.5},
        {60, 0, 1, 0.25, 0.5},   // 0.6 snaps to the nearest quarter
        {100, 0, 1, 0.1, 1},
        {100, -1, 1, 5, 0},      // a step wider than the range snaps to 0
        {37, 5, 5, 1, 5},        // max = min: any position gives min
    };
    // The track is fixed at 0 to 100, so x reads as a percentage of the range: 35 on -10..0 is -10
    // + 3.5 = -6.5 before snapping.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(slider_value_at(c.x, 0, 100, c.min, c.max, c.step), c.want)
            << "x=" << c.x << " range " << c.min << ".." << c.max << " step " << c.step;
}

// One slider named "Gain" with its value and range as plain members, which a test may change
// between frames. The drawing callback captures this, so an instance must stay where it was built
// and not be copied or moved.
struct SliderUi {
    UiHarness ui;
    double value = 5;
    double min = 0, max = 10, step = 1;
    // One entry per drawn frame, oldest first. Tests clear it before the input they examine, so
    // that the counts leave out the set-up frames.
    std::vector<Response> responses;

    SliderUi() {
        ui.show([this] {
            primary_button("Before");  // ImGui gives the window's first item focus
            responses.push_back(slider(value, min, max, step, "Gain"));
        });
        // The widget's rectangle comes from a drawn frame, so one has to run before x_of or a drag
        // can look up "Gain".
        ui.frame();
    }
    // x of a value on the track.
    float x_of(double v) const {
        // The track is inset by 9 at both ends of the widget. Values outside the range
        // extrapolate: with 0..10, x_of(12) lies a fifth of the track beyond its right end, which
        // is how the drag test overshoots. It needs max != min, because it divides by their
        // difference.
        const Rect r = ui.widget("Gain").rect;
        const float x0 = r.min.x + 9, x1 = r.max.x - 9;
        return static_cast<float>(x0 + (x1 - x0) * (v - min) / (max - min));
    }
    // Takes a pointer to one of the Response flags and counts the recorded frames in which it was
    // set; a bool adds 0 or 1.
    int count(bool Response::*flag) const {
        int n = 0;
        for (const auto& r : responses) n += r.*flag;
        return n;
    }
};

TEST(Slider, DragFollowsThePointerAndStopsOnce) {
    SliderUi s;
    s.responses.clear();
    s.ui.drag("Gain", s.x_of(5), s.x_of(8.4));
    // 8.4 snaps to the grid value 8. A drag may report several changes on its way there, hence the
    // lower bound on changed, but it ends in a single drag_stopped.
    EXPECT_EQ(s.value, 8);
    EXPECT_GE(s.count(&Response::changed), 1);
    EXPECT_EQ(s.count(&Response::drag_stopped), 1);
    EXPECT_TRUE(s.responses.back().drag_stopped);  // in the frame of the release
    EXPECT_EQ(s.ui.widget("Gain").value, 8);

    // Dragging past either end gives max, then min.
    s.ui.drag("Gain", s.x_of(8), s.x_of(12));
    EXPECT_EQ(s.value, 10);
    s.ui.drag("Gain", s.x_of(10), s.x_of(-3));
    EXPECT_EQ(s.value, 0);
}

TEST(Slider, ClickOnTheCurrentValueChangesNothing) {
    SliderUi s;
    s.responses.clear();
    // The pointer goes to 5.2, which snaps back to 5: the press is a real click on the track
    // although the value stays put. Movement, press and release get a frame apiece, so the slider
    // sees them as separate states.
    s.ui.move_to(ImVec2(s.x_of(5.2), s.ui.widget("Gain").rect.center().y));
    s.ui.frame();
    s.ui.set_button(true);
    s.ui.frame();
    s.ui.set_button(false);
    s.ui.frame();
    EXPECT_EQ(s.value, 5);
    EXPECT_EQ(s.count(&Response::changed), 0);
    EXPECT_EQ(s.count(&Response::clicked), 1);
}

TEST(Slider, EqualEndsDrawTheKnobAtTheLeftAndGiveMin) {
    SliderUi s;
    // The callback reads these members when it draws, so the next frame has the empty range. The
    // drag below takes its positions from the rectangle, since x_of would divide by zero here.
    s.min = s.max = s.value = 3;
    s.ui.frame();
    s.ui.drag("Gain", s.ui.widget("Gain").rect.min.x + 9, s.ui.widget("Gain").rect.max.x);
    EXPECT_EQ(s.value, 3);
    EXPECT_EQ(s.count(&Response::changed), 0);
}

TEST(Slider, ArrowKeysStepOnlyWithFocus) {
    // With two keys, both are down in the same frame and the left step is applied and clamped
    // before the right one: from 0, left stays at 0 and right then gives 1, whereas adding the
    // steps first would give 0. From 4.4, one step right ends on the grid at 5, not at 5.4.
    struct Case {
        const char* what;
        double start;
        std::vector<ImGuiKey> keys;
        bool focused;
        double want;
    } cases[] = {
        {"left", 5, {ImGuiKey_LeftArrow}, true, 4},
        {"down", 5, {ImGuiKey_DownArrow}, true, 4},
        {"right", 5, {ImGuiKey_RightArrow}, true, 6},
        {"up", 5, {ImGuiKey_UpArrow}, true, 6},
        {"left then right on the grid", 5, {ImGuiKey_LeftArrow, ImGuiKey_RightArrow}, true, 5},
        {"left then right from min", 0, {ImGuiKey_LeftArrow, ImGuiKey_RightArrow}, true, 1},
        {"left at min", 0, {ImGuiKey_LeftArrow}, true, 0},
        {"right at max", 10, {ImGuiKey_RightArrow}, true, 10},
        {"off the grid snaps", 4.4, {ImGuiKey_RightArrow}, true, 5},
        {"no focus", 5, {ImGuiKey_RightArrow}, false, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SliderUi s;
        if (c.focused) s.ui.click("Gain");  // a click gives keyboard focus
        // The focusing click may itself move the value, so the start value is set after it and the
        // click's responses are dropped.
        s.value = c.start;
        s.responses.clear();
        s.ui.set_key(ImGuiKey_LeftArrow, false);
        for (ImGuiKey k : c.keys) s.ui.set_key(k, true);
        s.ui.frame();
        EXPECT_DOUBLE_EQ(s.value, c.want);
        // changed compares the value before and after the whole frame: left then right from 5 ends
        // at 5 and reports no change, as does a step against an end of the range.
        EXPECT_EQ(s.responses.back().changed, c.want != c.start);
    }
}

TEST(Slider, TheFocusedSliderKeepsTheArrowKeysFromNavigation) {
    // Two sliders in one panel: the arrows step the focused one only, and
    // focus stays on it whichever way they point.
    UiHarness ui;
    double brightness = 5, contrast = 5;
    ui.show([&] {
        slider(brightness, 0, 10, 1, "Brightness");
        slider(contrast, 0, 10, 1, "Contrast");
    });
    ui.frame();
    ui.click("Brightness");
    // The click was for focus and may have moved the knob, so the steps below start from a known
    // 5.
    brightness = 5;
    const ImGuiID focused = ui.widget("Brightness").id;
    // The steps build on one another: 5 goes to 4, 3, 2, back up to 3, 4, 5, and then to 4. The
    // second field is the value expected after the key.
    struct Step {
        ImGuiKey key;
        double brightness;
    } steps[] = {{ImGuiKey_DownArrow, 4}, {ImGuiKey_DownArrow, 3}, {ImGuiKey_DownArrow, 2},
                 {ImGuiKey_UpArrow, 3},   {ImGuiKey_UpArrow, 4},   {ImGuiKey_RightArrow, 5},
                 {ImGuiKey_LeftArrow, 4}};
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "key " << s.key << " to " << s.brightness);
        ui.press_keys({s.key});
        // ImGui applies a navigation move at the start of the following frame, so a further frame
        // is run before checking that focus did not leave the slider.
        ui.frame();
        EXPECT_EQ(brightness, s.brightness);
        EXPECT_EQ(contrast, 5);
        EXPECT_EQ(ImGui::GetCurrentContext()->NavId, focused);
    }
}

// Bounds of what was painted on the foreground layer in the last frame.
Rect foreground_bounds() {
    const ImDrawList* dl = ImGui::GetForegroundDrawList();
    // Starts inside out, so the first vertex sets both corners. With nothing painted it stays that
    // way, and callers should expect a drawing before they use the result.
    Rect r{ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX)};
    for (const ImDrawVert& v : dl->VtxBuffer) {
        r.min = ImVec2(std::min(r.min.x, v.pos.x), std::min(r.min.y, v.pos.y));
        r.max = ImVec2(std::max(r.max.x, v.pos.x), std::max(r.max.y, v.pos.y));
    }
    return r;
}

TEST(FocusRing, PaintedAroundTheFocusedWidgetAlsoInAScrolledArea) {
    UiHarness ui;
    std::optional<float> scroll;
    ui.show([&] {
        ImGui::SetCursorPos(ImVec2(40, 30));
        secondary_button("Top");
        ImGui::BeginChild("##scrolled", ImVec2(300, 150), true);
        // The exchange empties the request as it is used, so the scroll position is set in one
        // frame and later frames keep what ImGui made of it.
        if (scroll) ImGui::SetScrollY(*std::exchange(scroll, std::nullopt));
        for (int i = 0; i < 8; ++i) secondary_button("Row " + std::to_string(i));
        ImGui::EndChild();
        // Called after the widgets have been drawn, as it needs the focused one's rectangle from
        // this frame.
        paint_focus_ring(true);
    });
    ui.frame();
    EXPECT_EQ(ImGui::GetForegroundDrawList()->VtxBuffer.Size, 0) << "a ring without a focused widget";

    struct Case {
        const char* label;
        float scroll;
    } cases[] = {{"Top", 0}, {"Row 1", 0}, {"Row 5", 160}};  // the last in a scrolled area
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scroll = c.scroll;
        ui.frame();
        ui.frame();  // ImGui scrolls in the frame after it is asked
        ui.click(c.label);
        ui.frame();
        const Rect item = ui.widget(c.label).rect;
        ASSERT_EQ(ImGui::GetCurrentContext()->NavId, ui.widget(c.label).id);
        // 30 is the starting y, 40 the height of the first button and 150 that of the scrolled
        // area. The gap between them is left out, which makes the limit of 220 slightly strict.
        EXPECT_LT(item.max.y, 30 + 40 + 150) << "the row is not in view";
        // Grown by 2 for the ring, and about 1 more for its 2-point stroke.
        const Rect painted = foreground_bounds();
        EXPECT_NEAR(painted.min.x, item.min.x - 2, 2.0f);
        EXPECT_NEAR(painted.min.y, item.min.y - 2, 2.0f);
        EXPECT_NEAR(painted.max.x, item.max.x + 2, 2.0f);
        EXPECT_NEAR(painted.max.y, item.max.y + 2, 2.0f);
        // The probe records the ring's rectangle without stroke or smoothed edges, so the growth
        // by 2 can be compared exactly here.
        const Rect ring = ui.probe().by_helper("focus_ring").at(0)->rect;
        EXPECT_EQ(ring.min.x, item.min.x - 2);
        EXPECT_EQ(ring.max.y, item.max.y + 2);
    }
}

// Bounds of the harness window's vertices in one colour; none: an empty rect.
std::optional<Rect> painted_in(ImU32 colour) {
    const ImDrawList* dl = ImGui::FindWindowByName("harness")->DrawList;
    std::optional<Rect> r;
    for (const ImDrawVert& v : dl->VtxBuffer) {
        // The match is on the full 32-bit colour, alpha included. ImGui gives the outer vertices
        // of smoothed edges the same colour with zero alpha, so they are skipped and do not widen
        // the bounds. Other shapes in the same colour would be merged into one rectangle.
        if (v.col != colour) continue;
        if (!r) r = Rect{v.pos, v.pos};
        r->min = ImVec2(std::min(r->min.x, v.pos.x), std::min(r->min.y, v.pos.y));
        r->max = ImVec2(std::max(r->max.x, v.pos.x), std::max(r->max.y, v.pos.y));
    }
    return r;
}

TEST(TextField, FortyHighWithATwoPointCursorBlinkingHalfASecond) {
    UiHarness ui;
    std::string device = "/dev/video10";
    float frame_height = 0;  // of ImGui's own frame
    ui.show([&] {
        text_field("##device", device, ImVec2(150, 40));
        // Reads ImGui's last item, so it has to follow text_field directly. The test then compares
        // both this size and the helper's own record with 40.
        frame_height = ImGui::GetItemRectSize().y;
    });
    ui.frame();
    const Rect field = ui.probe().by_helper("text_field").at(0)->rect;
    EXPECT_FLOAT_EQ(field.height(), 40);
    EXPECT_FLOAT_EQ(frame_height, 40);
    EXPECT_FALSE(painted_in(kTextCursor.u32())) << "a cursor before the field is active";

    ui.click("##device");
    // After an input the cursor stays on 0.3 s longer (ImGui's timer starts
    // below zero), then it is on 0.5 s and off 0.5 s: off from about 0.8 s
    // to 1.3 s and from 1.8 s after the click.
    struct Step {
        // The time that passes in this frame, not the time since the click. The sums are 0.1, 0.6,
        // 0.9, 1.2, 1.5, 1.7 and 2.0 s, which keeps them at least 0.1 s away from the switches at
        // 0.8, 1.3 and 1.8 s.
        double seconds;
        bool cursor;
    } steps[] = {{0.1, true}, {0.5, true}, {0.3, false}, {0.3, false}, {0.3, true}, {0.2, true}, {0.3, false}};
    double t = 0;
    for (const auto& s : steps) {
        t += s.seconds;
        SCOPED_TRACE(::testing::Message() << "at " << t << " s");
        ui.frame(s.seconds);
        const auto cursor = painted_in(kTextCursor.u32());
        ASSERT_EQ(cursor.has_value(), s.cursor);
        if (!cursor) continue;
        EXPECT_NEAR(cursor->width(), 2, 0.01);
        EXPECT_NEAR(cursor->height(), ImGui::GetFontSize(), 0.01);
        EXPECT_GT(cursor->min.x, field.min.x);
        EXPECT_LT(cursor->max.x, field.max.x);
    }
}

TEST(TextField, SelectedTextInTheSelectionColours) {
    UiHarness ui;
    install_app_style(ImGui::GetStyle());
    std::string device = "video10";
    ui.show([&] { text_field("##device", device, ImVec2(150, 40)); });
    ui.frame();
    // Without a selection this colour is absent from the window, so finding it after the double
    // click can be put down to the selected text.
    EXPECT_FALSE(painted_in(palette::on_accent.u32()));
    ui.click("##device");
    ui.click("##device");  // a double click selects the word
    const auto fill = painted_in(palette::accent.u32());
    const auto text = painted_in(palette::on_accent.u32());
    ASSERT_TRUE(fill) << "no opaque accent selection";
    ASSERT_TRUE(text) << "no selected text in on_accent";
    EXPECT_GE(text->min.x, fill->min.x - 1);
    EXPECT_LE(text->max.x, fill->max.x + 1);
    EXPECT_FALSE(painted_in(palette::text_light.u32())) << "the whole word is selected";
}

TEST(ToggleSwitch, ChangedOnceAndTheKnobSlides) {
    UiHarness ui;
    bool on = false;
    std::vector<Response> responses;
    ui.show([&] {
        const Response r = toggle_switch(on, "Mirror");
        // The switch reports the click and leaves the flag alone; the caller flips it after the
        // drawing, so the new state first shows in the next frame.
        if (r.changed) on = !on;
        responses.push_back(r);
    });
    ui.frame();
    EXPECT_EQ(ui.widget("Mirror").value, 0.0);  // knob at the left
    responses.clear();
    ui.click("Mirror");
    int changed = 0;
    for (const auto& r : responses) changed += r.changed;
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(on);
    EXPECT_EQ(ui.widget("Mirror").selected, false);  // drawn before the caller flipped it
    ui.frame();
    EXPECT_EQ(ui.widget("Mirror").selected, true);

    // The knob moves over the animation time, eased out, then rests at the right.
    const double after_click = *ui.widget("Mirror").value;
    EXPECT_GT(after_click, 0.0);
    EXPECT_LT(after_click, 1.0);
    ui.frame(kAnimationTime / 2);
    const double halfway = *ui.widget("Mirror").value;
    EXPECT_GT(halfway, after_click);
    EXPECT_LT(halfway, 1.0);
    // A full animation time on top of the half already spent overshoots the end, so the knob must
    // stop at exactly 1.0.
    ui.frame(kAnimationTime);
    EXPECT_EQ(ui.widget("Mirror").value, 1.0);
    ui.frame();
    EXPECT_FALSE(responses.back().changed);
}

TEST(SegmentedControl, ReturnsTheClickedIndexAndLeavesSelectionToTheCaller) {
    UiHarness ui;
    const std::vector<std::string> labels{"Auto", "Wide angle lens", "Tele"};
    std::optional<std::size_t> selected = 0;
    std::vector<std::optional<std::size_t>> results;
    // The result is recorded but not stored in selected, so "Auto" must still be drawn as selected
    // after the click on "Tele".
    ui.show([&] { results.push_back(segmented_control("lens", labels, selected, palette::panel_fill, false)); });
    ui.frame();
    results.clear();
    ui.click("Tele");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], std::nullopt);
    EXPECT_EQ(results[1], std::nullopt);  // pressed, not yet released
    EXPECT_EQ(results[2], 2u);
    EXPECT_EQ(ui.widget("Auto").selected, true);
    EXPECT_EQ(ui.widget("Tele").selected, false);
}

TEST(SegmentedControl, SegmentWidths) {
    UiHarness ui;
    const std::vector<std::string> labels{"Auto", "Wide angle lens"};
    bool fit = false;
    std::vector<std::string> none;
    // Starts as 7 so that the nullopt checked below must have come from the call with no labels.
    std::optional<std::size_t> empty_result = 7;
    ui.show([&] {
        segmented_control("lens", labels, std::nullopt, palette::chip_idle_fill, fit);
        empty_result = segmented_control("none", none, std::nullopt, palette::panel_fill, false);
    });
    ui.frame();
    const auto avail = ImGui::GetMainViewport()->Size.x - 2 * ImGui::GetStyle().WindowPadding.x;
    auto segs = ui.probe().by_helper("segment");
    ASSERT_EQ(segs.size(), 2u);
    // Without fit, the segments share the width equally whatever their labels. The 8 is the box's
    // padding of 4 on the left and right, which also makes the box 48 high around segments of 40.
    EXPECT_FLOAT_EQ(segs[0]->rect.width(), (avail - 8) / 2);
    EXPECT_FLOAT_EQ(segs[1]->rect.width(), (avail - 8) / 2);
    EXPECT_FLOAT_EQ(segs[0]->rect.height(), 40);

    auto boxes = ui.probe().by_helper("segmented_control");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FLOAT_EQ(boxes[0]->rect.height(), 48);
    EXPECT_FLOAT_EQ(segs[0]->rect.min.x - boxes[0]->rect.min.x, 4);
    EXPECT_FLOAT_EQ(segs[0]->rect.min.y - boxes[0]->rect.min.y, 4);
    EXPECT_FLOAT_EQ(boxes[1]->rect.width(), 8);  // no labels
    EXPECT_FLOAT_EQ(boxes[1]->rect.height(), 48);
    EXPECT_EQ(empty_result, std::nullopt);

    fit = true;
    ui.frame();
    // The records are fetched again because the earlier ones describe the frame before fit was
    // set. Segments now take their width from their labels and touch without a gap.
    segs = ui.probe().by_helper("segment");
    EXPECT_LT(segs[0]->rect.width() + 40, segs[1]->rect.width());
    EXPECT_FLOAT_EQ(segs[1]->rect.min.x, segs[0]->rect.max.x);
    EXPECT_FLOAT_EQ(ui.probe().by_helper("segmented_control")[0]->rect.width(),
                    segs[0]->rect.width() + segs[1]->rect.width() + 8);
}

TEST(Buttons, SizesOfButtonsChipsAndControls) {
    UiHarness ui;
    ui.show([&] {
        primary_button("Apply");
        secondary_button("Cancel");
        chip(true, "1080p");
        chip(false, "720p");
        icon_button(Icon::Gear, "Settings");
        icon_chip(Icon::Mirror, "Mirror", false, false);
        icon_chip(Icon::Bolt, "Light", true, true);
        toggle_switch(false, "Start when I log in");
        double v = 0;
        slider(v, 0, 1, 0.1, "Blur");
    });
    ui.frame();
    struct Case {
        const char* label;
        float w, h;  // w < 0: not checked
    } cases[] = {
        {"Apply", -1, 40},  {"Cancel", -1, 40}, {"1080p", -1, 40}, {"720p", -1, 40}, {"Settings", 40, 40},
        {"Mirror", 40, 40}, {"Start when I log in", 44, 40},       {"Blur", -1, 28},
    };
    for (const auto& c : cases) {
        const Rect r = ui.widget(c.label).rect;
        EXPECT_FLOAT_EQ(r.height(), c.h) << c.label;
        if (c.w >= 0) {
            EXPECT_FLOAT_EQ(r.width(), c.w) << c.label;
        }
    }
    // A chip with its label grows with it; without, the label is only a tooltip.
    const float light_w = font(Face::Semibold, 14)->CalcTextSizeA(14, FLT_MAX, 0, "Light").x;
    EXPECT_FLOAT_EQ(ui.widget("Light").rect.width(), light_w + 56);
    EXPECT_EQ(ui.widget("Mirror").tooltip, "Mirror");
    EXPECT_EQ(ui.widget("Light").tooltip, "");
    EXPECT_EQ(ui.widget("Light").selected, true);
    EXPECT_EQ(ui.widget("Settings").kind, WidgetKind::Button);
    EXPECT_EQ(ui.widget("Mirror").kind, WidgetKind::CheckBox);
}

TEST(Buttons, ClicksReachEachHelperUnlessDisabled) {
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "disabled" : "enabled");
        UiHarness ui;
        int clicks = 0, changes = 0;
        bool slider_changed = false;
        double v = 0;
        std::optional<std::size_t> seg;
        const std::vector<std::string> labels{"One", "Two"};
        ui.show([&] {
            ImGui::BeginDisabled(disabled);
            // A braced list is evaluated from left to right, so the widgets are drawn in the order
            // written, and the responses live until the loop ends.
            for (const Response& r :
                 {primary_button("Apply"), secondary_button("Cancel"), chip(false, "720p"),
                  icon_button(Icon::Gear, "Settings"), icon_chip(Icon::Mic, "Mic", false, true),
                  toggle_switch(false, "Switch")}) {
                clicks += r.clicked;
                changes += r.changed;
            }
            // The flag gathers changes over all frames. With |= the slider is still called once
            // the flag is true; a short-circuiting || would stop drawing it.
            slider_changed |= slider(v, 0, 10, 1, "Slider").changed;
            // Frames without a click return nullopt, so seg is written on a result and keeps the
            // last index.
            if (auto i = segmented_control("tabs", labels, std::nullopt, palette::panel_fill, false)) seg = i;
            ImGui::EndDisabled();
        });
        ui.frame();
        for (const char* l : {"Apply", "Cancel", "720p", "Settings", "Mic", "Switch", "Two"}) {
            EXPECT_EQ(ui.widget(l).enabled, !disabled) << l;
            ui.click(l);
        }
        const Rect sr = ui.widget("Slider").rect;
        // Ends 9 short of the widget's edge, at the right end of the track, which gives the
        // maximum of 10.
        ui.drag("Slider", sr.min.x, sr.max.x - 9);
        EXPECT_EQ(clicks, disabled ? 0 : 6);
        EXPECT_EQ(changes, disabled ? 0 : 1);  // the switch
        EXPECT_EQ(slider_changed, !disabled);
        EXPECT_EQ(v, disabled ? 0 : 10);
        EXPECT_EQ(seg, disabled ? std::nullopt : std::optional<std::size_t>(1));
    }
}

TEST(Buttons, OutsideTextIsNeitherFormatNorIdSyntax) {
    UiHarness ui;
    // As a format string, %s and %n would read or write through missing arguments. As an ImGui
    // label, "##" would hide the rest, and "###" would make the ID depend on "###id" alone, the
    // same as the second chip's.
    const std::string odd = "%s%n ##tail ###id";
    int clicks = 0;
    ui.show([&] {
        clicks += chip(false, odd).clicked;
        // The factor of 10 tells the chips apart in one number: 1 is a click on the first, 10 on
        // the second, 11 on both.
        clicks += 10 * chip(false, "###id").clicked;
    });
    ui.frame();
    EXPECT_EQ(ui.widget(odd).label, odd);
    EXPECT_NE(ui.widget(odd).id, ui.widget("###id").id);
    ui.click(odd);
    EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace glimmerframe
