// The log file: record form, rotation at start, the first record, the filter
// and the crash records, watched from outside a probe program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "base/process.h"
#include "engine/log_file.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// A record is the UTC time and a level padded to five characters in brackets, then the text.
// Further lines of the text are indented by four spaces, an empty one too, so a reader can tell a
// continuation from a new record. Critical shares the label ERROR. The times include leap days,
// such as 1709251199, the last second of 29 February 2024.
TEST(LogFileTest, RecordForm) {
    struct Case {
        int64_t t;
        spdlog::level::level_enum level;
        const char* text;
        const char* line;
    } cases[] = {
        {1797408000, spdlog::level::info, "Glimmer Frame 0.2.0 on linux (x86_64)",
         "[2026-12-16T08:00:00Z INFO ] Glimmer Frame 0.2.0 on linux (x86_64)\n"},
        {0, spdlog::level::warn, "w", "[1970-01-01T00:00:00Z WARN ] w\n"},
        {1709251199, spdlog::level::err, "e", "[2024-02-29T23:59:59Z ERROR] e\n"},
        {951782400, spdlog::level::critical, "c", "[2000-02-29T00:00:00Z ERROR] c\n"},
        {4102444800, spdlog::level::debug, "d", "[2100-01-01T00:00:00Z DEBUG] d\n"},
        {1, spdlog::level::trace, "first\nsecond\n\nfourth", "[1970-01-01T00:00:01Z TRACE] first\n    second\n    \n    fourth\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_record(c.t, c.level, c.text, false), c.line);

    // With colour on, the brackets are dimmed and the level alone is red. Each escape is reset at
    // once, so the time and the text keep the terminal's own colour.
    std::string coloured = format_log_record(0, spdlog::level::err, "e", true);
    EXPECT_EQ(coloured, "\x1b[2m[\x1b[0m1970-01-01T00:00:00Z \x1b[31mERROR\x1b[0m\x1b[2m]\x1b[0m e\n");
}

// The limit is exclusive: a log of exactly 1048576 bytes stays, and one byte more moves it to the
// old name, whether or not an older file is there.
TEST(LogFileTest, RotationPastOneMebibyte) {
    struct Case {
        std::uintmax_t size;
        bool old_exists;
        bool rotated;
    } cases[] = {{1048576, true, false}, {1048577, true, true}, {1048577, false, true}, {10, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        testing::TempDir dir("gf-log-rotate");
        const fs::path log = dir.path() / "glimmerframe.log", old = dir.path() / "glimmerframe.old.log";
        spit(log, std::string(c.size, 'x'));
        if (c.old_exists) spit(old, "older");
        rotate_log_file(dir.path());
        EXPECT_EQ(fs::exists(log), !c.rotated);
        // The size tells which file now bears the old name: after a rotation it is the log's full
        // size, so the 5 bytes of "older" were replaced and not appended to. Without one it is
        // still 5, or 0 where no old file existed.
        EXPECT_EQ(fs::exists(old) ? fs::file_size(old) : 0u, c.rotated ? c.size : c.old_exists ? 5u : 0u);
    }

    // The size is that of the file a link leads to.
    testing::TempDir dir("gf-log-rotate");
    // The link itself is only as long as its path, so measuring the link would never reach the
    // limit. The rename moves the link, not the big file behind it.
    spit(dir.path() / "big", std::string(1048577, 'x'));
    fs::create_symlink(dir.path() / "big", dir.path() / "glimmerframe.log");
    rotate_log_file(dir.path());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "glimmerframe.old.log"));
    rotate_log_file(dir.path() / "missing");  // nothing there: nothing happens
}

// Runs the probe with its own state folder and filter.
class LogProbeTest : public ::testing::Test {
protected:
    // Runs the probe once and returns its output and exit status. Both log variables are first
    // removed from the inherited environment, so the developer's own settings cannot change a
    // result. An empty filter leaves the variable unset, which puts the default level to the test.
    // If the probe cannot be run at all, the test is marked failed and an empty output comes back.
    ProgramOutput probe(const std::string& mode, const std::string& filter = "",
                        std::optional<fs::path> state_home = std::nullopt) {
        std::vector<std::string> argv = {"env", "-u", "GLIMMERFRAME_LOG", "-u", "GLIMMERFRAME_LOG_STYLE",
                                         "XDG_STATE_HOME=" + state_home.value_or(dir_.path() / "state").string()};
        if (!filter.empty()) argv.push_back("GLIMMERFRAME_LOG=" + filter);
        argv.push_back(std::string(GF_BINARY_DIR) + "/tests/log_probe");
        argv.push_back(mode);
        auto out = run_program(argv);
        EXPECT_TRUE(out.ok()) << out.error().to_string();
        return out.ok() ? *out : ProgramOutput{};
    }

    // This path fits the default state folder; a test that hands probe() another state_home will
    // not find that run's log here.
    fs::path log_path() const { return dir_.path() / "state" / "glimmerframe" / "glimmerframe.log"; }
    std::string log() const { return slurp(log_path()); }

    // Counts records, not lines: the phrase stands on the first line of a crash record, and the
    // indented lines below it do not match.
    std::vector<std::string> crash_lines() const {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.find("the app hit a bug and may stop working: ") != std::string::npos) out.push_back(line);
        return out;
    }

    testing::TempDir dir_{"gf-log-probe"};
};

const std::regex kStartRecord(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO \] Glimmer Frame 0\.2\.0 on linux \(x86_64\))");

TEST_F(LogProbeTest, StartRotatesAnOversizedLogAndOpensWithTheVersionRecord) {
    const fs::path dir = dir_.path() / "state" / "glimmerframe";
    fs::create_directories(dir);
    spit(dir / "glimmerframe.log", std::string(1048577, 'x'));
    spit(dir / "glimmerframe.old.log", "older");
    auto out = probe("twice");
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(fs::file_size(dir / "glimmerframe.old.log"), 1048577u);

    std::istringstream in(log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Four lines are the version record and one record of three lines, so nothing of the oversized
    // log stayed behind.
    ASSERT_EQ(lines.size(), 4u) << log();
    EXPECT_TRUE(std::regex_match(lines[0], kStartRecord)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\S+Z INFO \] first line)"))) << lines[1];
    EXPECT_EQ(lines[2], "    second line");
    EXPECT_EQ(lines[3], "    third line");
    EXPECT_EQ(out.err, "");  // nothing goes to standard error while the file serves

    // The next start appends.
    probe("start");
    const std::string twice = log();
    // The second run adds the same four lines, its own version record included, because the small
    // file is far from the rotation limit: 4 + 4 = 8.
    EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 8);
}

// Each mode makes the probe die in another way. The count of one matters because one crash can
// pass through several handlers: an uncaught exception reaches std::terminate, which by default
// goes on to abort, and that must not add a SIGABRT record.
TEST_F(LogProbeTest, EachCrashLeavesExactlyOneRecordAndEndsTheProgram) {
    struct Case {
        const char* mode;
        std::string first_line;  // a regex
        std::optional<std::string> second_line;
    } cases[] = {
        {"invariant", R"(.*\] the app hit a bug and may stop working: panicked at .*log_probe\.cpp:LINE:\d+:)",
         "    the queue lost a frame"},
        {"exception", R"(.*\] the app hit a bug and may stop working: panicked in std::terminate:)",
         "    uncaught exception: boom"},
        {"callback",
         R"(.*\] the app hit a bug and may stop working: panicked in the probe's idle source:)",
         "    uncaught exception: boom"},
        {"segv", R"(\[\S+Z ERROR\] the app hit a bug and may stop working: fatal signal SIGSEGV)", std::nullopt},
        {"abort", R"(\[\S+Z ERROR\] the app hit a bug and may stop working: fatal signal SIGABRT)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Without a clean folder the crash record of the case before would be counted again.
        fs::remove_all(dir_.path() / "state");
        auto out = probe(c.mode);
        EXPECT_EQ(out.exit_status, -1) << "the program did not end abnormally";
        std::string first = c.first_line;
        // The probe prints the source line of its failure on the first line of its output, after
        // five other characters. If that line is seven characters long and ends in 42, substr(5,
        // 2) gives "42" and the pattern asks for log_probe.cpp:42. Only the invariant row has the
        // placeholder.
        if (auto at = first.find("LINE"); at != std::string::npos)
            first.replace(at, 4, out.out.substr(5, out.out.find('\n') - 5));
        auto crashes = crash_lines();
        ASSERT_EQ(crashes.size(), 1u) << log();
        EXPECT_TRUE(std::regex_match(crashes[0], std::regex(first))) << crashes[0];
        std::string text = log();
        size_t at = text.find(crashes[0]);
        // The 1 skips the newline of the crash line, so rest begins with the record's first
        // continuation line.
        std::string rest = text.substr(at + crashes[0].size() + 1);
        if (c.second_line) {
            EXPECT_EQ(rest.substr(0, rest.find('\n')), *c.second_line);
        }
        if (std::string(c.mode) == "invariant") {
            EXPECT_NE(rest.find("    and said so\n"), std::string::npos);
            EXPECT_NE(out.err.find("thread panicked at "), std::string::npos) << "the previous hook did not run";
        }
    }
}

// Crash records obey the filter like any others: "error" lets them through but drops the version
// record and the ordinary ones, and "off" keeps even them out of the file while the program still
// dies.
TEST_F(LogProbeTest, FilterDecidesWhatReachesTheFile) {
    auto out = probe("invariant", "error");
    EXPECT_EQ(out.exit_status, -1);
    auto crashes = crash_lines();
    EXPECT_EQ(crashes.size(), 1u);
    EXPECT_EQ(log().find("Glimmer Frame 0.2.0"), std::string::npos);
    EXPECT_EQ(log().find("first line"), std::string::npos);

    fs::remove_all(dir_.path() / "state");
    // A panic and a fatal signal are both tried, as neither may get round a filter that is off.
    for (const char* mode : {"invariant", "segv"}) {
        out = probe(mode, "off");
        EXPECT_EQ(out.exit_status, -1);
        EXPECT_EQ(log(), "");
    }

    fs::remove_all(dir_.path() / "state");
    probe("start", "debug");
    EXPECT_NE(log().find("DEBUG] not shown at the default level"), std::string::npos);
}

TEST_F(LogProbeTest, WithoutAWritableStateFolderRecordsGoToStandardError) {
    // A regular file in the place of the state folder makes creating the folder fail for any user,
    // even root, whom permission bits would not stop.
    spit(dir_.path() / "a-file", "x");
    auto out = probe("start", "", dir_.path() / "a-file");
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_NE(out.err.find("first line"), std::string::npos);
    EXPECT_EQ(out.err.find("Glimmer Frame 0.2.0"), std::string::npos);  // the first record is the file's only
    // Standard error says why the records come there.
    EXPECT_NE(out.err.find("the log folder " + (dir_.path() / "a-file" / "glimmerframe").string() +
                           " cannot be made"),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("; the records go to standard error"), std::string::npos) << out.err;
}

TEST_F(LogProbeTest, ALogThatIsNotARegularFileIsLeftAloneAndRecordsGoToStandardError) {
    // A FIFO nobody reads would block the start for ever; a folder cannot be written.
    const fs::path dir = dir_.path() / "state" / "glimmerframe";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "folder");
        fs::remove_all(dir_.path() / "state");
        fs::create_directories(dir);
        if (fifo)
            ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
        else
            fs::create_directories(log_path());
        auto out = probe("start");
        EXPECT_EQ(out.exit_status, 0);
        EXPECT_NE(out.err.find("first line"), std::string::npos);
        // An unchanged type shows that the start neither moved the thing away by rotation nor put
        // a regular file in its place.
        EXPECT_EQ(fs::status(log_path()).type(), fifo ? fs::file_type::fifo : fs::file_type::directory);
        // Standard error says why the records come there.
        EXPECT_NE(out.err.find("the log file " + log_path().string() +
                               " cannot be used (it is not a regular file); the records go to standard error"),
                  std::string::npos)
            << out.err;
    }
}

}  // namespace
}  // namespace glimmerframe
