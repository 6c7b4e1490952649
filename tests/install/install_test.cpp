// `make install` into a temporary home: what it installs, where the hints
// and the desktop look for it, and that uninstalling removes all of it.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "helpers/temp_dir.h"
#include "records/folders.h"

namespace glimmerframe {
namespace {
namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

ProgramOutput run(const std::vector<std::string>& argv) {
    auto r = run_program(argv, std::chrono::seconds(60));
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.error().to_string();
    return r.ok() ? *r : ProgramOutput{};
}

bool executable(const fs::path& p) { return fs::is_regular_file(p) && ::access(p.c_str(), X_OK) == 0; }

// Width and height from a PNG's header chunk.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.push_back(e.path());
    return out;
}

TEST(Install, IntoAUsersHomeAndOutAgain) {
    TempDir home("gf-install-home");
    const fs::path prefix = home.path() / ".local";
    const fs::path share = prefix / "share";
    auto installed = run({"cmake", "--install", GF_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;

    EXPECT_TRUE(executable(prefix / "bin/glimmerframe-receiver"));
    EXPECT_TRUE(executable(prefix / "bin/glimmerframe-app"));
    auto version = run({(prefix / "bin/glimmerframe-receiver").string(), "--version"});
    EXPECT_EQ(version.exit_status, 0) << version.err;

    // The set-up command names the installed user copy of the script.
    const char* old_home = getenv("HOME");
    const std::string saved_home = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    const std::string command = setup_command();
    if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
    const std::string named = "~/.local/share/glimmerframe/setup-v4l2loopback.sh";
    ASSERT_EQ(command, "sudo " + named);
    const fs::path script = home.path() / named.substr(2);
    EXPECT_TRUE(executable(script));
    EXPECT_EQ(slurp(script), slurp(fs::path(GF_SOURCE_DIR) / "data/setup-v4l2loopback.sh"));

    // The menu entry, named by the application id, passes the validator and
    // its icon is in the hicolor folder of its real size.
    const fs::path entry = share / "applications/app.glimmerframe.GlimmerFrame.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    auto valid = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.exit_status, 0);
    EXPECT_EQ(valid.out + valid.err, "");
    EXPECT_NE(slurp(entry).find("\nIcon=glimmerframe\n"), std::string::npos);
    const fs::path icon = share / "icons/hicolor/256x256/apps/glimmerframe.png";
    EXPECT_EQ(png_size(slurp(icon)), std::make_pair(256u, 256u));

    auto removed = run({std::string(GF_SOURCE_DIR) + "/scripts/uninstall", prefix.string()});
    EXPECT_EQ(removed.exit_status, 0) << removed.err;
    EXPECT_EQ(files_under(home.path()), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(share / "glimmerframe"));
}

}  // namespace
}  // namespace glimmerframe
