// Folders from the environment. Every test sets the variables it needs and
// the fixture puts the whole environment back, so nothing leaks between tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "records/folders.h"

using namespace glimmerframe;
namespace fs = std::filesystem;

namespace {

// The fixture saves, clears and restores exactly these, so a test that sets another variable would
// leak it. Add any further variable here first.
const char* const kVariables[] = {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME", "TMPDIR"};

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            // The value is copied before unsetenv, which may leave the pointer from getenv
            // dangling. A variable that was unset gets no entry, and TearDown then unsets it
            // again.
            if (const char* v = std::getenv(name)) saved_[name] = v;
            ::unsetenv(name);
        }
        char tmpl[] = "/tmp/gf-folders-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        for (const char* name : kVariables) {
            auto it = saved_.find(name);
            if (it == saved_.end()) ::unsetenv(name);
            else ::setenv(name, it->second.c_str(), 1);
        }
        std::error_code ec;
        // Owner rights come back first, as remove_all has to read and enter the folder. The
        // error_code forms keep a failed clean-up from throwing.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }

    fs::path dir_;
    std::map<std::string, std::string> saved_;
};

}  // namespace

TEST_F(FoldersTest, ConfigurationFolderAndAutostart) {
    set("HOME", "/home/u");
    EXPECT_EQ(config_dir(), fs::path("/home/u/.config/glimmerframe"));
    EXPECT_EQ(autostart_path(), fs::path("/home/u/.config/autostart/glimmerframe.desktop"));

    set("XDG_CONFIG_HOME", "/x");
    EXPECT_EQ(config_dir(), fs::path("/x/glimmerframe"));
    EXPECT_EQ(autostart_path(), fs::path("/x/autostart/glimmerframe.desktop"));

    set("XDG_CONFIG_HOME", "rel");  // used whatever it holds
    EXPECT_EQ(config_dir(), fs::path("rel/glimmerframe"));
}

// With no variable at all, the configuration and autostart paths become nullopt, while the others
// still get a fallback: the state folder under /tmp and the media folders relative to the current
// one.
TEST_F(FoldersTest, NothingSet) {
    EXPECT_EQ(config_dir(), std::nullopt);
    EXPECT_EQ(autostart_path(), std::nullopt);
    EXPECT_FALSE(autostart_enabled());
    EXPECT_EQ(state_dir(), fs::path("/tmp/glimmerframe"));
    EXPECT_EQ(user_media_dir(MediaKind::Videos), fs::path("./Videos"));
    EXPECT_EQ(setup_command(), "sudo ~/.local/share/glimmerframe/setup-v4l2loopback.sh");
}

TEST_F(FoldersTest, StateFolder) {
    set("HOME", "/home/u");
    // A relative XDG_STATE_HOME such as "state" is treated as unset. This is stricter than
    // config_dir, which takes a relative value as it is.
    const struct {
        std::optional<std::string> xdg;
        fs::path want;
    } cases[] = {
        {std::nullopt, "/home/u/.local/state/glimmerframe"},
        {"state", "/home/u/.local/state/glimmerframe"},
        {"", "/home/u/.local/state/glimmerframe"},
        {"/s", "/s/glimmerframe"},
    };
    for (const auto& c : cases) {
        if (c.xdg) set("XDG_STATE_HOME", *c.xdg);
        else ::unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(state_dir(), c.want) << c.xdg.value_or("<unset>");
    }
    ::unsetenv("HOME");
    ::unsetenv("XDG_STATE_HOME");
    set("TMPDIR", "/t");
    EXPECT_EQ(state_dir(), fs::path("/t/glimmerframe"));
}

TEST_F(FoldersTest, RuntimeFolderFromTheEnvironmentIsCreated) {
    // None of the three levels exists yet, so the parents have to be created as well.
    fs::path want = dir_ / "run" / "user" / "7";
    set("XDG_RUNTIME_DIR", want.string());
    auto got = runtime_dir();
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, want);
    EXPECT_TRUE(fs::is_directory(want));
}

TEST_F(FoldersTest, RuntimeFallbackIsAPrivateFolderPerUser) {
    set("TMPDIR", dir_.string());
    // The effective user id is part of the name, so users who share a temporary folder don't
    // collide: id 1000 gives glimmerframe-1000.
    fs::path priv = dir_ / ("glimmerframe-" + std::to_string(::geteuid()));
    // No folder can be made below a plain file, not even by root, so the second value fails
    // whoever runs the test.
    write(dir_ / "file", "x");
    // Unset, uncreatable, and relative values all fall back.
    for (std::optional<std::string> xdg : {std::optional<std::string>{}, std::optional<std::string>{(dir_ / "file" / "sub").string()},
                                           std::optional<std::string>{"relative"}}) {
        if (xdg) set("XDG_RUNTIME_DIR", *xdg);
        else ::unsetenv("XDG_RUNTIME_DIR");
        auto got = runtime_dir();
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(*got, priv);
        struct stat st {};
        ASSERT_EQ(::lstat(priv.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(FoldersTest, RuntimeFallbackRefusesAFolderItCannotTrust) {
    set("TMPDIR", dir_.string());
    fs::path priv = dir_ / ("glimmerframe-" + std::to_string(::geteuid()));

    fs::create_directory(dir_ / "elsewhere");
    fs::permissions(dir_ / "elsewhere", fs::perms::owner_all);
    // The target is an ordinary folder of this user with mode 0700, so the link is the only ground
    // for refusal.
    fs::create_directory_symlink(dir_ / "elsewhere", priv);
    EXPECT_FALSE(runtime_dir().ok()) << "a link";
    fs::remove(priv);

    fs::create_directory(priv);
    // Set in a separate step because the umask limits the mode that create_directory gives.
    fs::permissions(priv, fs::perms::all);
    EXPECT_FALSE(runtime_dir().ok()) << "open to others";

    fs::permissions(priv, fs::perms::owner_all);
    // The same folder passes once its mode is 0700, which ties the last refusal to the mode alone.
    EXPECT_TRUE(runtime_dir().ok());
    // Giving a folder to another user needs root, so this check runs only then. The mode is still
    // 0700, which leaves the owner as the ground for refusal.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(priv.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(runtime_dir().ok()) << "another user's";
    }
    fs::remove(priv);

    write(priv, "not a folder");
    EXPECT_FALSE(runtime_dir().ok()) << "a file";
}

TEST_F(FoldersTest, MediaFoldersFromUserDirs) {
    set("HOME", "/home/u");
    set("XDG_CONFIG_HOME", dir_.string());
    // The row with no file checks the default, $HOME plus the English folder name. A missing,
    // commented or misplaced key falls back to it as well, and so does a line with a byte that
    // isn't UTF-8.
    const struct {
        const char* what;
        std::optional<std::string> file;
        MediaKind kind;
        fs::path want;
    } cases[] = {
        {"no file", std::nullopt, MediaKind::Videos, "/home/u/Videos"},
        {"quoted with $HOME", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", MediaKind::Videos, "/home/u/Filme"},
        {"spaces around", "   XDG_VIDEOS_DIR=  \"$HOME/Filme\"  \n", MediaKind::Videos, "/home/u/Filme"},
        {"first line wins", "XDG_VIDEOS_DIR=\"$HOME/A\"\nXDG_VIDEOS_DIR=\"$HOME/B\"\n", MediaKind::Videos,
         "/home/u/A"},
        {"no pictures line", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", MediaKind::Pictures, "/home/u/Pictures"},
        {"comment never matches", "# XDG_PICTURES_DIR=\"/p\"\n", MediaKind::Pictures, "/home/u/Pictures"},
        {"key not at the start", "X XDG_PICTURES_DIR=\"/p\"\n", MediaKind::Pictures, "/home/u/Pictures"},
        {"absolute and unquoted", "XDG_PICTURES_DIR=/srv/pics\r\n", MediaKind::Pictures, "/srv/pics"},
        {"empty value", "XDG_PICTURES_DIR=\"\"\n", MediaKind::Pictures, ""},
        {"not UTF-8", "XDG_PICTURES_DIR=\"/p\xff\"\n", MediaKind::Pictures, "/home/u/Pictures"},
    };
    for (const auto& c : cases) {
        // The row without a file depends on this, and no row may read what the one before it
        // wrote.
        fs::remove(dir_ / "user-dirs.dirs");
        if (c.file) write(dir_ / "user-dirs.dirs", *c.file);
        EXPECT_EQ(user_media_dir(c.kind), c.want) << c.what;
    }

    // Bytes of HOME that are not UTF-8 become U+FFFD where $HOME is replaced.
    set("HOME", "/home/\xff");
    write(dir_ / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/V\"\n");
    // EF BF BD is U+FFFD in UTF-8, standing for the single byte FF.
    EXPECT_EQ(user_media_dir(MediaKind::Videos), fs::path("/home/\xEF\xBF\xBD/V"));
}

TEST_F(FoldersTest, MediaFoldersDefaultConfigurationBase) {
    set("HOME", dir_.string());
    write(dir_ / ".config" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    EXPECT_EQ(user_media_dir(MediaKind::Pictures), dir_ / "Bilder");
    EXPECT_EQ(user_media_dir(MediaKind::Videos), dir_ / "Videos");
}

TEST_F(FoldersTest, SetupCommandPrefersTheUsersCopy) {
    set("HOME", dir_.string());
    // The machine running the test may have the system copy installed, so the expectation follows
    // what is there.
    const bool system_copy = fs::exists("/usr/share/glimmerframe/setup-v4l2loopback.sh");
    EXPECT_EQ(setup_command(), system_copy ? "sudo /usr/share/glimmerframe/setup-v4l2loopback.sh"
                                           : "sudo ~/.local/share/glimmerframe/setup-v4l2loopback.sh");
    // From here on both copies may exist, and the one in the home folder must win. It is printed
    // with ~ rather than the full path.
    write(dir_ / ".local/share/glimmerframe/setup-v4l2loopback.sh", "#!/bin/sh\n");
    EXPECT_EQ(setup_command(), "sudo ~/.local/share/glimmerframe/setup-v4l2loopback.sh");
}

TEST_F(FoldersTest, AutostartEnabledWhenTheEntryExists) {
    set("XDG_CONFIG_HOME", dir_.string());
    EXPECT_FALSE(autostart_enabled());
    // An empty file is enough, since its content is not looked at.
    write(dir_ / "autostart" / "glimmerframe.desktop", "");
    EXPECT_TRUE(autostart_enabled());
}

TEST(PathsEqual, Table) {
    // The comparison works on the text alone: repeated and trailing slashes and an inner "." are
    // ignored, but a leading "./" counts and ".." is not resolved, so "a/b/../c" differs from
    // "a/c" even though both may name one file.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"/dev/video10", "/dev//video10/", true},
        {"/dev/video10", "/dev/video1", false},
        {"a//b", "a/b", true},
        {"a/./b", "a/b", true},
        {"a/b/", "a/b", true},
        {"./a", "a", false},
        {"./a", "./a/", true},
        {"a/c", "a/b/../c", false},
        {"/a", "a", false},
        {"/", "//", true},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}
