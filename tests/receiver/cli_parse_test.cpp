/*
 * Checks the receiver's text handling without starting the receiver: table rows go through the
 * size and host parsers, and short word lists through the on/off, yes-answer, code-spacing and
 * lower-case helpers. Refused sizes, hosts and on/off words are matched on their exact error text
 * as well as on the failure, so rewording a message breaks these tests. The QR test makes a round
 * trip, from a link to a drawing to the scanned text, after checking the drawing's shape. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "receiver/connect_loop.h"
#include "receiver/console.h"
#include "receiver/options.h"
#include "receiver/terminal_pairing.h"
#include "helpers/qr_text.h"

using namespace glimmerframe;
using namespace glimmerframe::cli;

TEST(CliParseTest, SizeTable) {
    // Exactly one of size and error is set in a row. "+x720" fails on a lone sign but "x720" on an
    // empty width, and 4294967296 is 2^32, one more than 32 unsigned bits hold. "0x0" parses, so a
    // caller that needs a minimum must check for it.
    struct Case {
        const char* text;
        std::optional<VideoSize> size;
        const char* error;
    } cases[] = {
        {"4K", VideoSize{3840, 2160}, nullptr},
        {"2160P", VideoSize{3840, 2160}, nullptr},
        {"4k", VideoSize{3840, 2160}, nullptr},
        {"1080P", VideoSize{1920, 1080}, nullptr},
        {"720p", VideoSize{1280, 720}, nullptr},
        {"1280X720", VideoSize{1280, 720}, nullptr},
        {"+1280x+720", VideoSize{1280, 720}, nullptr},
        {"0x0", VideoSize{0, 0}, nullptr},
        {"1280x720x2", std::nullopt, "invalid digit found in string"},
        {" 1280x720", std::nullopt, "invalid digit found in string"},
        {"1280", std::nullopt, "expected WxH, e.g. 1920x1080"},
        {"x720", std::nullopt, "cannot parse integer from empty string"},
        {"+x720", std::nullopt, "invalid digit found in string"},
        {"-1x720", std::nullopt, "invalid digit found in string"},
        {"4294967296x1", std::nullopt, "number too large to fit in target type"},
        {"1x", std::nullopt, "cannot parse integer from empty string"},
    };
    for (const auto& c : cases) {
        auto r = parse_size(c.text);
        if (c.size) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.size) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().to_string(), c.error) << c.text;
        }
    }
}

TEST(CliParseTest, HostTable) {
    // A missing port becomes 7310, and a bare IPv6 address gains brackets: "::1" reads back as
    // "[::1]:7310". Brackets without a port are refused, as are host names and ports above 65535.
    struct Case {
        const char* text;
        const char* address;  // nullptr: refused
    } cases[] = {
        {"192.0.2.7", "192.0.2.7:7310"},
        {"192.0.2.7:7310", "192.0.2.7:7310"},
        {"127.0.0.1:9", "127.0.0.1:9"},
        {"[fe80::1]:7310", "[fe80::1]:7310"},
        {"[fe80::1%2]:80", "[fe80::1%2]:80"},
        {"::1", "[::1]:7310"},
        {"192.0.2.7:70000", nullptr},
        {"phone.local", nullptr},
        {"phone.local:7310", nullptr},
        {" 192.0.2.7", nullptr},
        {"192.0.2.7:", nullptr},
        {"[::1]", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_host(c.text);
        if (c.address) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
            EXPECT_EQ(r->to_string(), c.address) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().to_string(), std::string("not an IP address or IP:port: ") + c.text);
        }
    }
}

TEST(CliParseTest, WordsAndAnswers) {
    for (const char* w : {"on", "yes", "true", "1"}) EXPECT_TRUE(parse_on_off(w).value()) << w;
    for (const char* w : {"off", "no", "false", "0"}) EXPECT_FALSE(parse_on_off(w).value()) << w;
    for (const char* w : {"On", "y", "", "2"}) {
        auto r = parse_on_off(w);
        ASSERT_FALSE(r.ok()) << w;
        EXPECT_EQ(r.error().to_string(), "expected on or off");
    }
    for (const char* a : {"y", "Y", "yes", "YES", "Yes", "  y  ", "y\r"}) EXPECT_TRUE(is_yes_answer(a)) << a;
    for (const char* a : {"ye", "yess", "n", "no", ""}) EXPECT_FALSE(is_yes_answer(a)) << a;
    EXPECT_EQ(format_pairing_code("123456"), "123 456");
    EXPECT_EQ(format_pairing_code("12345"), "12345");
    // Two-byte letters such as Ä must change too, which a byte-by-byte ASCII conversion would
    // miss.
    EXPECT_EQ(unicode_lower("KITCHEN Büro ÄÖ"), "kitchen büro äö");
}

// The drawing, turned back into a picture, must scan as the text it holds.
TEST(CliParseTest, QrDrawingScansBack) {
    const std::string link =
        "glimmerframe://pair?v=2&fp=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&s=BBBBBBBBBBBBBBBBBBBBBB&n=Lab%27s%20PC";
    std::string drawing = draw_qr_code(link);

    std::vector<std::string> lines;
    std::istringstream in(drawing);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u);
    // Every line: two spaces then w + 4 three-byte block characters or spaces.
    auto columns = [](const std::string& l) {
        size_t n = 0;
        for (size_t i = 2; i < l.size();) {
            if (l[i] == ' ') { ++i; } else { i += 3; }
            ++n;
        }
        return n;
    };
    size_t cols = columns(lines[0]);
    size_t w = cols - 4;
    EXPECT_EQ(w % 2, 1u);
    // Two rows share one text line, and the border makes w + 4 rows, an odd number, so the
    // division rounds up: w = 21 gives 25 rows in 13 lines.
    EXPECT_EQ(lines.size(), (w + 5) / 2);
    std::string full_row;
    for (size_t i = 0; i < cols; ++i) full_row += "\u2588";
    EXPECT_EQ(lines.front(), "  " + full_row);
    EXPECT_EQ(lines.back(), "  " + full_row);

    EXPECT_EQ(glimmerframe::testing::scan_qr_drawing(drawing), link);
}
