/*
 * Runs write_file_atomically on real files in a fresh temporary folder per test, then looks at the
 * content, the mode and the number of folder entries to see what was left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "helpers/temp_dir.h"

using namespace glimmerframe;
namespace fs = std::filesystem;
using glimmerframe::testing::TempDir;
using glimmerframe::testing::slurp;
using glimmerframe::testing::spit;

namespace {
}  // namespace

TEST(AtomicFileTest, ReplacesTargetWithPrivateFileAndLeavesNoTemporary) {
    TempDir d("gf-atomic");
    fs::path target = d.path() / "state.json";
    std::ofstream(target) << "old";
    ASSERT_TRUE(write_file_atomically(target, "new").ok());
    EXPECT_EQ(slurp(target), "new");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The old file took its mode from the umask; the replacement is readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 1);
}

TEST(AtomicFileTest, LinkHandling) {
    TempDir d("gf-atomic");
    fs::path real = d.path() / "real.json";
    fs::path link = d.path() / "settings.json";
    std::ofstream(real) << "old";
    // The link text is relative, so it resolves against the folder of the link.
    fs::create_symlink("real.json", link);

    ASSERT_TRUE(write_file_atomically(link, "through", {.follow_target_link = true}).ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "through");

    // Without the option the new file takes the place of the link itself, and real.json keeps its
    // earlier text.
    ASSERT_TRUE(write_file_atomically(link, "replaced").ok());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "through");
    EXPECT_EQ(slurp(link), "replaced");
}

TEST(AtomicFileTest, FailureLeavesTargetAlone) {
    TempDir d("gf-atomic");
    // The target is a folder: the rename fails and the temporary file goes.
    fs::create_directory(d.path() / "dir");
    std::ofstream(d.path() / "dir" / "keep") << "x";
    auto s = write_file_atomically(d.path() / "dir", "data", {.temp_stem = "dir"});
    EXPECT_FALSE(s.ok());
    // The one entry is the folder dir, so no temporary file stayed beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), {}), 1);
    EXPECT_FALSE(write_file_atomically(d.path() / "missing" / "f", "data").ok());
}
