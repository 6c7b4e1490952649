/*
 * Feeds tables of edge cases to the UTF-8, trimming and number functions and compares values and
 * exact error texts. Inputs are byte strings with explicit escapes, so results do not depend on
 * how the source is encoded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"

using namespace glimmerframe;

// A cut-off but so far valid sequence yields one replacement: E2 82 before z gives one. Bytes that
// cannot start or continue a sequence are replaced singly: A0 may not follow ED, so ED A0 80 gives
// three.
TEST(TextTest, Utf8Decoding) {
    const struct {
        const char* what;
        std::string_view in;
        bool valid;
        const char* lossy;
    } cases[] = {
        {"ascii", "abc", true, "abc"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a stray continuation byte", "a\x80z", false, "a\xEF\xBF\xBDz"},
        {"overlong", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut short: one replacement", "\xE2\x82z", false, "\xEF\xBF\xBDz"},
        {"a real U+FFFD", "\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.what;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.what;
    }
}

TEST(TextTest, TrimTakesUnicodeWhiteSpace) {
    const struct {
        std::string_view in;
        std::string_view want;
    } cases[] = {
        {"  a b \t\n", "a b"},
        {"\v\fx\r", "x"},
        {"\xC2\xA0name\xE3\x80\x80", "name"},      // no-break and ideographic spaces
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // a zero-width space is not white space
        {" \xFF ", "\xFF"},                        // invalid bytes are kept
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
    // These are the line separator U+2028, a space and the next-line control U+0085.
    EXPECT_TRUE(is_blank("\xE2\x80\xA8 \xC2\x85"));
    EXPECT_FALSE(is_blank(" . "));
}

TEST(TextTest, UnsignedNumbers) {
    EXPECT_EQ(*parse_u32("+42"), 42u);
    // The largest 32-bit value parses; one more, in the table below, is reported as too large.
    EXPECT_EQ(*parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(*parse_u64("18446744073709551615"), 18446744073709551615ull);
    const struct {
        std::string_view in;
        const char* error;
    } bad[] = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"1.0", "invalid digit found in string"},
        {"4294967296", "number too large to fit in target type"},
    };
    for (const auto& c : bad) {
        auto r = parse_u32(c.in);
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().to_string(), c.error) << c.in;
    }
}

// Values out of range are not errors: they become infinity or zero with the sign kept.
TEST(TextTest, FloatNumbers) {
    const struct {
        std::string_view in;
        double want;
    } cases[] = {
        {"2", 2.0},      {"+1.5", 1.5},  {"-0.25", -0.25}, {".5", 0.5},          {"5.", 5.0},
        {"1e3", 1000.0}, {"1E-2", 0.01}, {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL},
        {"1e-400", 0.0}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
    };
    for (const auto& c : cases) {
        auto r = parse_f64(c.in);
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(*r, c.want) << c.in;
    }
    // NaN is unequal to itself, so it cannot go through the table.
    EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
    // 0.0 and -0.0 compare equal, so the sign of an underflow needs its own check.
    EXPECT_FALSE(std::signbit(*parse_f64("1e-400")));
    EXPECT_TRUE(std::signbit(*parse_f64("-1e-400")));
    EXPECT_EQ(parse_f64("").error().to_string(), "cannot parse float from empty string");
    // The whole text must be a number, so white space, a trailing character or an exponent without
    // digits fails.
    for (std::string_view bad : {".", "e5", "1e", "0x10", " 1", "1 ", "--1", "nan(1)", "1,5"})
        EXPECT_EQ(parse_f64(bad).error().to_string(), "invalid float literal") << bad;
}
