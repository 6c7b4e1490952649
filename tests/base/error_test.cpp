/*
 * Exercises the base layer through real files, child processes and threads, together with log
 * filtering, embedded assets and a channel. The helpers pass a failure from one Result to another
 * so that the error chain can be looked at from outside. Tests share no state: inputs come from
 * tables or are made on the spot, and the channel test alone starts a thread of its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/assets.h"
#include "base/error.h"
#include "base/files.h"
#include "base/logging.h"
#include "base/process.h"

GF_DECLARE_ASSET(THIRD_PARTY_NOTICES_txt)

using namespace glimmerframe;

namespace {

// Zero counts as a failure too. Both returns convert implicitly, one from an Error and one from a
// plain int.
Result<int> parse_positive(int v) {
    if (v <= 0) return Error::message("not positive");
    return v;
}

Result<int> doubled(int v) {
    // On failure GF_TRY returns from doubled with the error, which by then carries the context.
    // For 4 it binds x = 4 and the result is 8.
    GF_TRY(int x, parse_positive(v).context("reading the value"));
    return 2 * x;
}

}  // namespace

TEST(ErrorTest, ContextChainsOutermostFirstAndKeepsKind) {
    auto r = doubled(-1);
    ASSERT_FALSE(r.ok());
    // to_string joins the chain with ": ", while text gives the outermost entry alone.
    EXPECT_EQ(r.error().to_string(), "reading the value: not positive");
    EXPECT_EQ(r.error().text(), "reading the value");
    EXPECT_EQ(doubled(4).value(), 8);

    // Adding context puts a second entry in front of the system error and leaves kind and errno as
    // they were, so callers can still test for ENOENT.
    Error io = Error::io(ENOENT).context("connecting to 10.0.0.1:7310");
    EXPECT_TRUE(io.is(ErrorKind::Io));
    EXPECT_EQ(io.errnum(), ENOENT);
    EXPECT_EQ(io.chain().size(), 2u);
    EXPECT_EQ(io.chain()[0], "connecting to 10.0.0.1:7310");

    Error np = Error::not_paired().context("session");
    EXPECT_TRUE(np.is(ErrorKind::NotPaired));
}

TEST(ErrorTest, ReadTextFileRefusesMissingAndNonUtf8) {
    EXPECT_TRUE(read_text_file("/nonexistent/x").error().is(ErrorKind::Io));
    std::string path = ::testing::TempDir() + "/bad-utf8.txt";
    // The literal is split because a hex escape takes as many hex digits as follow, and c and d
    // are hex digits.
    std::ofstream(path) << "ab\xff" "cd";
    auto r = read_text_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::Io));
    // The temporary stream truncates the old content and closes at the end of the statement, so
    // the bytes are on file before the read.
    std::ofstream(path) << "gr\xc3\xbc\xc3\x9f";
    EXPECT_EQ(read_text_file(path).value(), "gr\xc3\xbc\xc3\x9f");
    std::remove(path.c_str());
}

// A bare level is the default, and info stands in when there is none. A target=level entry also
// covers names below it after "::", and the more specific entry wins, so background::processor
// gets error, not debug. sessionx merely shares the letters of session and falls back to warn. An
// unknown level such as loud drops its entry.
TEST(LoggingTest, FilterTable) {
    using spdlog::level::level_enum;
    struct Case {
        const char* filter;
        const char* target;
        level_enum want;
    } cases[] = {
        {"", "glimmerframe_receiver::session", spdlog::level::info},
        {"debug", "glimmerframe_receiver::session", spdlog::level::debug},
        {"off", "x", spdlog::level::off},
        {"warn,glimmerframe_receiver::session=trace", "glimmerframe_receiver::session", spdlog::level::trace},
        {"warn,glimmerframe_receiver::session=trace", "glimmerframe_receiver::sessionx", spdlog::level::warn},
        {"glimmerframe_receiver=debug,glimmerframe_receiver::background=error",
         "glimmerframe_receiver::background::processor", spdlog::level::err},
        {"glimmerframe_receiver=debug", "glimmerframe_app::tray", spdlog::level::info},
        {"ERROR", "a", spdlog::level::err},
        {"nonsense=loud,info", "nonsense", spdlog::level::info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::parse_log_filter(c.filter).level_for(c.target), c.want)
            << c.filter << " / " << c.target;
    }
    EXPECT_EQ(logging::parse_color_style("never"), logging::ColorStyle::Never);
    EXPECT_EQ(logging::parse_color_style("bogus"), logging::ColorStyle::Auto);
}

TEST(LoggingTest, EscapesControlCharacters) {
    struct Case {
        std::string text, want;
    };
    const std::string long_name(300, 'x');
    // The limit is 256 characters, not bytes: 255 x's and one é are 257 bytes yet kept whole, and
    // the second é gives way to the marker.
    const Case cases[] = {
        {"Pixel\n[ERROR] fake\x1b[31m", "Pixel\\n[ERROR] fake\\x1b[31m"},
        {"caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
        // C1 controls, the one-character CSI among them.
        {"a\xc2\x9b" "31mb\xc2\x85", "a\\u{009b}31mb\\u{0085}"},
        // Bidirectional overrides and isolates.
        {"\xe2\x80\xae" "evil\xe2\x80\xac \xe2\x81\xa6" "x\xe2\x81\xa9", "\\u{202e}evil\\u{202c} \\u{2066}x\\u{2069}"},
        // A lone byte that is not UTF-8 cannot act as an 8-bit control.
        {"a\x9b" "b", "a\\x9bb"},
        // Long texts are cut at a character boundary, with a marker.
        {long_name, std::string(256, 'x') + "\xe2\x80\xa6"},
        {std::string(255, 'x') + "\xc3\xa9\xc3\xa9", std::string(255, 'x') + "\xc3\xa9\xe2\x80\xa6"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::escape_control(c.text), c.want) << c.text;
}

TEST(ProcessTest, RunsWithArgumentVectorAndTimeout) {
    // The second "sh" becomes $0 and the next argument $1, which arrives as one piece of text with
    // its semicolon unparsed. A non-zero exit is still an ok result.
    auto r = run_program({"sh", "-c", "echo \"$1\"; echo err >&2; exit 3", "sh", "a b; rm -rf /"});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->out, "a b; rm -rf /\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_status, 3);

    // Only descriptors 0-2 reach the child.
    auto fds = run_program({"sh", "-c", "ls /proc/self/fd | wc -l"});
    ASSERT_TRUE(fds.ok());
    EXPECT_EQ(std::stoi(fds->out), 4);  // 0, 1, 2 and the one ls opens

    // A program that cannot be started is an error with its errno, not an exit status.
    auto missing = run_program({"glimmerframe-no-such-program"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().errnum(), ENOENT);

    auto slow = run_program({"sleep", "5"}, std::chrono::milliseconds(200));
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().errnum(), ETIMEDOUT);
}

TEST(AssetTest, EmbeddedBytesMatchTheFile) {
    auto bytes = GF_ASSET(THIRD_PARTY_NOTICES_txt);
    // Binary mode and istreambuf_iterator keep the bytes as they are, white space included.
    std::ifstream in(std::string(GF_SOURCE_DIR) + "/assets/THIRD_PARTY_NOTICES.txt", std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), file);
}

#include <thread>
#include "base/channel.h"

TEST(ChannelTest, DeliversInOrderTimesOutAndDrainsAfterClose) {
    Channel<int> ch;
    int v = 0;
    // Nothing has been sent and the channel is open, so the wait runs out. This must stay distinct
    // from Closed.
    EXPECT_EQ(ch.recv_for(v, std::chrono::milliseconds(20)), RecvStatus::Timeout);
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) ch.send(i);
        // Closing right after the last send may leave values queued, and the loop below must still
        // receive all 100 before it sees Closed.
        ch.close();
    });
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(ch.recv_for(v, std::chrono::seconds(5)), RecvStatus::Value);
        EXPECT_EQ(v, i);
    }
    producer.join();
    EXPECT_EQ(ch.recv_for(v, std::chrono::seconds(1)), RecvStatus::Closed);
    EXPECT_FALSE(ch.send(1));
}
