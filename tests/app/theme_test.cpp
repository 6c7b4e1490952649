// Labels, captions and rows of the theme, read back through the UI probe.
#include "app/theme.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/fonts.h"
#include "app/widgets.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::UiHarness;

// Case folding works on whole characters, so the result can be longer than the input: Straße has
// six letters and gives seven. In the last case the space after \xff also matters, because a hex
// escape takes in any hex digits that follow it and would swallow the b of byte.
TEST(SectionCaption, FullUnicodeUpperCase) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Paired phones", "PAIRED PHONES"},
        {"Straße", "STRASSE"},        // one letter becomes two
        {"ﬁle", "FILE"},               // ligature expands
        {"Τηλέφωνο", "ΤΗΛΈΦΩΝΟ"},
        {"телефон Ёлки", "ТЕЛЕФОН ЁЛКИ"},
        {"bad \xff byte", "BAD \xef\xbf\xbd BYTE"},  // invalid UTF-8 shown as U+FFFD
    };
    // EXPECT keeps the loop going after a mismatch, and the streamed input tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(to_upper_unicode(c.in), c.out) << c.in;
}

TEST(SectionCaption, DrawsUpperCaseWithLetterSpacing) {
    UiHarness ui;
    ui.show([] { section_caption("Paired phones"); });
    ui.frame();
    // The caption was given in mixed case and is looked up by its drawn text, so finding it
    // already proves the conversion.
    const ProbedWidget& w = ui.widget("PAIRED PHONES");
    ImFont* f = font(Face::Semibold, 11.5f);
    // The expected width is summed from this font's advances, so a font of another size would make
    // the sum meaningless.
    ASSERT_EQ(f->FontSize, 11.5f);
    float plain = 0;
    // The text is plain ASCII, so one char is one glyph. A multi-byte letter would have to be
    // decoded before its advance could be asked for.
    for (char c : std::string("PAIRED PHONES")) plain += f->GetCharAdvance(static_cast<ImWchar>(c));
    EXPECT_FLOAT_EQ(w.rect.width(), plain + 0.6f * 12);  // 13 glyphs, 12 gaps
    EXPECT_FLOAT_EQ(w.rect.height(), 11.5f);
}

TEST(Rows, SettingRowPutsTheFirstControlAtTheRightEdge) {
    UiHarness ui;
    ui.show([] {
        setting_row("Mirror my video", [] {
            toggle_switch(true, "Mirror");
            chip(false, "Auto");
        });
        label_value_row("Frame rate", "30 fps");
        divider();
    });
    ui.frame();
    // Both edges come from the window padding: with a viewport 800 wide and a padding of 8, left
    // is 8 and right is 792.
    const float right = ImGui::GetMainViewport()->Size.x - ImGui::GetStyle().WindowPadding.x;
    const float left = ImGui::GetStyle().WindowPadding.x;
    const Rect label = ui.widget("Mirror my video").rect;
    const Rect sw = ui.widget("Mirror").rect;
    const Rect auto_chip = ui.widget("Auto").rect;
    EXPECT_FLOAT_EQ(label.min.x, left);
    EXPECT_FLOAT_EQ(sw.max.x, right);
    // Controls are placed from the right edge inwards in the order they are drawn, so the second
    // one ends one item spacing before the first begins.
    EXPECT_FLOAT_EQ(auto_chip.max.x, sw.min.x - ImGui::GetStyle().ItemSpacing.x);
    EXPECT_FLOAT_EQ(label.center().y, sw.center().y);  // centred in a row 40 high
    EXPECT_FLOAT_EQ(sw.height(), 40);

    const Rect key = ui.widget("Frame rate").rect;
    const Rect value = ui.widget("30 fps").rect;
    EXPECT_FLOAT_EQ(key.min.x, left);
    EXPECT_FLOAT_EQ(value.max.x, right);
    EXPECT_GE(key.min.y, sw.max.y);  // the next row starts below

    // A divider has no text to be found by, so it is looked up by the name of the helper that drew
    // it.
    const Rect line = ui.probe().by_helper("divider").at(0)->rect;
    EXPECT_FLOAT_EQ(line.width(), right - left);
    EXPECT_FLOAT_EQ(line.height(), 1);
}

TEST(Rows, SliderEndLabelsSitDirectlyUnderTheSlider) {
    UiHarness ui;
    double v = 0.5;
    ui.show([&] {
        slider(v, 0, 1, 0.1, "Sharpness");
        slider_end_labels("Smaller", "Sharper");
    });
    ui.frame();
    const Rect s = ui.widget("Sharpness").rect;
    const Rect l = ui.widget("Smaller").rect;
    const Rect r = ui.widget("Sharper").rect;
    // Equality means no item spacing between the slider and its labels, which ImGui's normal
    // layout would add.
    EXPECT_FLOAT_EQ(l.min.y, s.max.y);
    EXPECT_FLOAT_EQ(l.min.x, s.min.x);
    EXPECT_FLOAT_EQ(r.max.x, s.max.x);
    EXPECT_FLOAT_EQ(l.height(), font(Face::Regular, 12)->FontSize);
}

TEST(Rows, DotsAndLabelsInBothOrders) {
    UiHarness ui;
    ui.show([] {
        dot_then_label(palette::ok_green, "Connected");
        label_then_dot(palette::error_red, "Offline");
    });
    ui.frame();
    const auto dots = [&](const char* helper) { return ui.probe().by_helper(helper); };
    const auto first = dots("dot_then_label");
    const auto second = dots("label_then_dot");
    // The entries are indexed below, so a wrong count has to stop the test here.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0]->kind, WidgetKind::Dot);
    EXPECT_FLOAT_EQ(first[0]->rect.width(), 10);
    EXPECT_FLOAT_EQ(first[0]->rect.height(), 10);
    EXPECT_LT(first[0]->rect.max.x, first[1]->rect.min.x);  // dot, then label
    EXPECT_EQ(second[1]->kind, WidgetKind::Dot);
    EXPECT_LT(second[0]->rect.max.x, second[1]->rect.min.x);  // label, then dot
    EXPECT_FLOAT_EQ(first[0]->rect.center().y, first[1]->rect.center().y);
}

}  // namespace
}  // namespace glimmerframe
