// The autostart entry: its exact lines and escaping (checked with
// desktop-file-validate), writing through a temporary sibling, and the
// failures the switch shows.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/autostart.h"
#include "base/process.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;

// Holds the generated entry, in memory and on disk, against one expected text that varies only in
// its Exec value, so a changed line fails the text test and the write test alike. The second test
// follows one path through on, on over a link, off and off again. The third makes its failure in a
// forked child, so that the read-only mount never touches the test process. Errors come back as
// results and are compared as the sentence that autostart_error_text makes of them.
std::string entry_with(const std::string& exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Glimmer Frame\n"
           "Comment=Use your phone as a webcam\n"
           "Exec=" +
           exec +
           "\n"
           "Icon=glimmerframe\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

TEST(Autostart, TheEightLinesWithTheProgramQuotedAndEscaped) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // In the third path the single backslash becomes two by quoting and four at the value level,
    // while a quote, quoted with one backslash, ends up with two. The % is doubled because a lone
    // one starts a field code in Exec.
    const Case cases[] = {
        {"/usr/bin/glimmerframe-app", R"("/usr/bin/glimmerframe-app" --minimized)"},
        {"/opt/my apps/glimmerframe-app", R"("/opt/my apps/glimmerframe-app" --minimized)"},
        // Quoting puts a backslash before " ` $ \; the value level then doubles every backslash.
        {R"(/tmp/a"b$c`d\e 100%/glimmerframe-app)", R"("/tmp/a\\"b\\$c\\`d\\\\e 100%%/glimmerframe-app" --minimized)"},
    };
    testing::TempDir dir("gf-autostart");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto text = autostart_entry_text(c.path);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, entry_with(c.exec));
        const fs::path file = dir.path() / "glimmerframe.desktop";
        testing::spit(file, *text);
        auto check = run_program({"desktop-file-validate", file.string()});
        ASSERT_TRUE(check.ok()) << check.error().to_string();
        EXPECT_EQ(check->exit_status, 0) << check->out << check->err;
        // The validator can print a hint and still exit with 0, so its silence is checked too.
        EXPECT_EQ(check->out + check->err, "");
    }
    // A newline, a tab (followed by "here") and two bytes that never occur in UTF-8: such paths
    // are refused, not escaped.
    for (const char* bad : {"/tmp/line\nbreak/app", "/tmp/tab\there", "/tmp/\xff\xfe/app"}) {
        auto text = autostart_entry_text(bad);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(autostart_error_text(text.error()).rfind("Couldn't change this: ", 0), 0u);
    }
}

TEST(Autostart, OnWritesThroughATemporaryFileAndOffDeletes) {
    testing::TempDir dir("gf-autostart");
    const fs::path entry = dir.path() / "config" / "autostart" / "glimmerframe.desktop";
    // The umask takes bits from the mode of new files, so it is fixed here: 0666 without 022 gives
    // the 0644 expected below, whatever the shell had set.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(change_autostart(entry, true, "/usr/bin/glimmerframe-app").ok());
    ::umask(old_mask);
    EXPECT_EQ(testing::slurp(entry), entry_with(R"("/usr/bin/glimmerframe-app" --minimized)"));
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0644));
    // A count of one shows that no temporary sibling stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

    // A link at the entry's path is replaced, not written through.
    const fs::path elsewhere = dir.path() / "elsewhere";
    testing::spit(elsewhere, "keep");
    fs::remove(entry);
    fs::create_symlink(elsewhere, entry);
    ASSERT_TRUE(change_autostart(entry, true, "/usr/bin/glimmerframe-app").ok());
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_EQ(testing::slurp(elsewhere), "keep");

    ASSERT_TRUE(change_autostart(entry, false, "").ok());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(change_autostart(entry, false, "").ok());  // already gone
    auto none = change_autostart(std::nullopt, true, "/usr/bin/glimmerframe-app");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(autostart_error_text(none.error()), "Couldn't change this: no home directory");
}

TEST(Autostart, AReadOnlyFolderGivesTheSystemsReason) {
    testing::TempDir dir("gf-autostart");
    const fs::path folder = dir.path() / "autostart";
    fs::create_directories(folder);
    int pipe_fds[2];
    // A failed EXPECT in the child would be lost with it, so the child sends its outcome as text
    // and the parent judges it.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root writes through permission bits: a read-only mount in a
        // private mount namespace is what refuses it.
        std::string text = "setup failed";
        // The order matters: private propagation first, so no mount spreads outside; then the
        // folder bound onto itself to become a mount point; then a remount, since the first bind
        // call ignores the read-only flag.
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
            auto st = change_autostart(folder / "glimmerframe.desktop", true, "/usr/bin/glimmerframe-app");
            text = st.ok() ? "ok" : autostart_error_text(st.error());
        }
        (void)!::write(pipe_fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string got;
    char buf[256];
    // Reading ends when no write end is open any more, which is why the parent closes its own
    // before this loop.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (got == "setup failed") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(got, "Couldn't change this: Read-only file system");
    EXPECT_FALSE(fs::exists(folder / "glimmerframe.desktop"));
}

}  // namespace
}  // namespace glimmerframe
