// The licences window: the notices split once into lines, and a list that
// lays out only the rows in view.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/licenses.h"
#include "helpers/temp_dir.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

TEST(Licenses, SplitsAtLineFeedsOnly) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_notice_lines("a\nb\n"), (Lines{"a", "b"}));
    // The carriage return is dropped only as part of a "\r\n" pair, and the blank line between
    // survives as an empty entry; a lone "\r" stays in the text.
    EXPECT_EQ(split_notice_lines("a\r\n\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(split_notice_lines("a\rb\n"), (Lines{"a\rb"}));
    // A final line feed ends the last line without starting another, so "\n" is one empty line
    // while empty input is none.
    EXPECT_EQ(split_notice_lines("\n"), (Lines{""}));
    EXPECT_EQ(split_notice_lines(""), Lines{});
}

TEST(Licenses, TheListShowsTheNoticesAndLaysOutOnlyTheRowsInView) {
    const std::string notices = testing::slurp(std::string(GF_SOURCE_DIR) + "/assets/NOTICES");
    const auto& lines = notices_text_init();
    // Comparing addresses shows that the second call returns the same list and not an equal copy.
    EXPECT_EQ(&notices_text_init(), &lines);  // split once
    // Lines and line feeds are equal in number only if the file ends with a line feed; an
    // unterminated last line would add one.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(std::count(notices.begin(), notices.end(), '\n')));
    EXPECT_EQ(lines.front(), "Glimmer Frame: third-party notices");
    EXPECT_FALSE(lines.back().empty());

    testing::UiHarness ui(ImVec2(620, 520));
    ui.show([] { licenses_body(); });
    ui.frame();
    ui.frame();
    EXPECT_NE(ui.probe().find("Glimmer Frame 0.2.0 is built on the work of others. Thank you to everyone listed here."),
              nullptr);
    // Only rows that were laid out are recorded here, so fewer than 100 of them against more than
    // 1000 lines shows that those out of view are skipped.
    const auto rows = ui.probe().by_helper("notice_row");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()->label, "Glimmer Frame: third-party notices");
    EXPECT_LT(rows.size(), 100u);
    EXPECT_GT(lines.size(), 1000u);
    // Empty lines are rows of full height.
    for (std::size_t i = 1; i + 1 < rows.size(); ++i)
        EXPECT_FLOAT_EQ(rows[i]->rect.min.y - rows[i - 1]->rect.min.y, rows[1]->rect.min.y - rows[0]->rect.min.y);
}

TEST(Licenses, TheModelsSectionHoldsTheModelsNoticeAlone) {
    const std::string notices = testing::slurp(std::string(GF_SOURCE_DIR) + "/assets/NOTICES");
    // The line feeds on both sides make the search match the heading as a whole line, not the same
    // words inside other text.
    const auto start = notices.find("\n2. The person-segmentation model used for the background effects\n");
    const auto end = notices.find("\n3. GStreamer and the libraries it uses\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // Runs from the heading of section 2 up to, but not including, that of section 3, so a font
    // name found here really sits in the model's section.
    const std::string model = notices.substr(start, end - start);
    EXPECT_NE(model.find("Selfie Segmentation"), std::string::npos);
    EXPECT_NE(model.find("Apache License"), std::string::npos);
    for (const char* font : {"Inter", "DejaVu", "Bitstream", "Open Font License"})
        EXPECT_EQ(model.find(font), std::string::npos) << font << " belongs to the fonts' section only";
    // The fonts' notices once each, in their own section.
    const std::string fonts = notices.substr(0, start);
    EXPECT_NE(fonts.find("Inter"), std::string::npos);
    EXPECT_NE(fonts.find("DejaVu"), std::string::npos);
}

TEST(LicensesDeathTest, ARangeOutsideTheListIsABrokenInvariant) {
    // The list is loaded before the death check. Its size is one past the last valid index, so a
    // range starting there is the nearest one wholly outside; the process must end with a message
    // containing the given text.
    const std::size_t count = notices_text_init().size();
    EXPECT_DEATH(notice_rows(count, count + 1), "outside the list");
}

}  // namespace
}  // namespace glimmerframe
