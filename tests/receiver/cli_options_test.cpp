/*
 * Covers the path from command-line words to usable settings: parse_args yields either filled Args
 * or an exit status with text on one of two streams, parse_look maps a word to a Look, and
 * check_output_format judges size and rate afterwards. Parsing and format checking are separate
 * stages, so a value can pass the first and fail the second. For instance, a rate of 0 parses in
 * the command-line table but is refused in the format table.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "receiver/options.h"
#include "receiver/startup.h"

using namespace glimmerframe;
using namespace glimmerframe::cli;

namespace {
// Keeps the parse result together with both output streams. The variant holds Args when parsing
// succeeded and an int exit status when the program should stop, which includes help and version
// requests.
struct Run {
    ParsedArgs parsed;
    std::string out, err;
};
Run run(std::vector<std::string> words) {
    // The program name takes the place of argv[0], so callers list only the words after it. The
    // vector is a copy, so the test table is left unchanged.
    words.insert(words.begin(), "glimmerframe-receiver");
    std::ostringstream out, err;
    auto parsed = parse_args(words, out, err);
    return {parsed, out.str(), err.str()};
}
}  // namespace

TEST(CliOptionsTest, DefaultsWithoutArguments) {
    auto r = run({});
    // This must be asserted before std::get, which throws if the variant holds a status instead;
    // the captured error text then explains the failure.
    ASSERT_TRUE(std::holds_alternative<Args>(r.parsed)) << r.err;
    const Args& a = std::get<Args>(r.parsed);
    EXPECT_FALSE(a.list);
    EXPECT_FALSE(a.host);
    EXPECT_FALSE(a.phone);
    EXPECT_EQ(a.output, Output::V4l2);
    EXPECT_EQ(a.device, "/dev/video10");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(a.size, (VideoSize{1920, 1080}));
    EXPECT_EQ(a.fps, 30u);
    EXPECT_EQ(a.look, Look::None);
    EXPECT_EQ(a.background, BackgroundEffect::Off);
    EXPECT_FALSE(a.background_image);
    EXPECT_FALSE(a.hw_decode || a.pair || a.no_mic);
}

TEST(CliOptionsTest, CommandLineTable) {
    // Several rows sit on an edge. 4294967296 is 2^32, one more than a 32-bit unsigned rate can
    // hold, and "\xff" is not valid UTF-8. "--phone --pair" fails for want of a value, while
    // "--phone=--pair" accepts the same text because the equals sign ties it to the option. In
    // "--size -h" the help request wins over the missing value and ends with status 0.
    struct Case {
        std::vector<std::string> words;
        int status;              // -1: parsed
        // With nullptr only the status is checked, not the wording.
        const char* in_output;   // text expected on stdout (status 0) or stderr (status 2)
    } cases[] = {
        {{"--version"}, 0, "glimmerframe-receiver 0.2.0\n"},
        {{"-V"}, 0, "glimmerframe-receiver 0.2.0\n"},
        {{"-h"}, 0, "[possible values: v4l2, window, null]"},
        {{"--help"}, 0, "Preview window, for testing without v4l2loopback"},
        {{"--help"}, 0, "[default: /dev/video10]"},
        {{"--output", "Window"}, 2, "invalid value 'Window' for '--output <OUTPUT>'"},
        {{"--output", "window"}, -1, nullptr},
        {{"--fps", "4294967296"}, 2, "invalid value '4294967296' for '--fps <FPS>': number too large to fit in target type"},
        {{"--fps", "-1"}, 2, nullptr},
        {{"--fps", "0"}, -1, nullptr},
        {{"--size", "1280"}, 2, "invalid value '1280' for '--size <SIZE>': expected WxH, e.g. 1920x1080"},
        {{"--size=720p"}, -1, nullptr},
        {{"--look", "sepia"}, 2,
         "invalid value 'sepia' for '--look <LOOK>': unknown look 'sepia' (choose from: none, warm, cool, bw, vivid, studio, fade)"},
        {{"--look", " B&W "}, -1, nullptr},
        {{"--background", "Blur"}, 2, "[possible values: off, blur]"},
        {{"--bogus"}, 2, "For more information, try '--help'."},
        {{"--host"}, 2, nullptr},
        {{"-p"}, 2, nullptr},
        {{"positional"}, 2, nullptr},
        {{"--host", "\xff"}, 2, nullptr},
        {{"--list", "--pair", "--no-mic", "--hw-decode", "--host", "", "--phone", "kit"}, -1, nullptr},
        // A following option is never a value; an empty value after '=' is one; flags take none.
        {{"--phone", "--pair"}, 2, "a value is required for '--phone <PHONE>' but none was supplied"},
        {{"--size", "-h"}, 0, "Usage: glimmerframe-receiver [OPTIONS]"},
        {{"--host=", "--phone", "kit"}, -1, nullptr},
        {{"--phone=--pair"}, -1, nullptr},
        {{"--list=yes"}, 2, "unexpected value 'yes' for '--list' found; no more were expected"},
        {{"--no-mic="}, 2, "unexpected value '' for '--no-mic' found"},
    };
    for (const auto& c : cases) {
        auto r = run(c.words);
        std::string label = c.words.empty() ? "" : c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        // A parsed row ends here; which values were stored is not compared, only that Args came
        // back.
        if (c.status < 0) {
            EXPECT_TRUE(std::holds_alternative<Args>(r.parsed)) << label << ": " << r.err;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<int>(r.parsed)) << label;
        EXPECT_EQ(std::get<int>(r.parsed), c.status) << label;
        if (c.in_output) {
            // Requested text such as help goes to stdout with status 0, and complaints go to
            // stderr with status 2, so looking in the matching stream also checks the routing.
            const std::string& text = c.status == 0 ? r.out : r.err;
            EXPECT_NE(text.find(c.in_output), std::string::npos) << label << "\n" << text;
        }
    }
}

TEST(CliOptionsTest, LookWords) {
    struct Case {
        const char* word;
        Look look;
    } cases[] = {{" B&W ", Look::BlackWhite}, {"BW", Look::BlackWhite}, {"Mono", Look::BlackWhite},
                 {"black-white", Look::BlackWhite}, {"Original", Look::None}, {"off", Look::None},
                 {"\u2003warm\t", Look::Warm}, {"FADE", Look::Fade}};
    for (const auto& c : cases) {
        auto r = parse_look(c.word);
        ASSERT_TRUE(r.ok()) << c.word;
        EXPECT_EQ(*r, c.look) << c.word;
    }
    // The message quotes the word in its lowered form: "Sepia" goes in and 'sepia' comes out.
    EXPECT_EQ(parse_look("Sepia").error().to_string(),
              "unknown look 'sepia' (choose from: none, warm, cool, bw, vivid, studio, fade)");
}

// 7680x4320 at 60 is accepted, so it lies within the limits. 7682 and 4322 are even, which means
// they fail for exceeding the maximum width and height, whereas 1281 is well within range and
// fails for being odd. A zero in either dimension or in the rate is refused too.
TEST(CliOptionsTest, OutputFormatChecks) {
    struct Case {
        VideoSize size;
        uint32_t fps;
        bool ok;
    } cases[] = {{{1920, 1080}, 30, true}, {{7680, 4320}, 60, true}, {{1281, 720}, 30, false},
                 {{0, 0}, 30, false},      {{1280, 0}, 30, false},  {{7682, 4320}, 30, false},
                 {{1280, 4322}, 30, false}, {{1280, 720}, 0, false}};
    for (const auto& c : cases) {
        Args a;
        a.size = c.size;
        a.fps = c.fps;
        EXPECT_EQ(check_output_format(a).ok(), c.ok) << c.size.width << "x" << c.size.height << "@" << c.fps;
    }
}
