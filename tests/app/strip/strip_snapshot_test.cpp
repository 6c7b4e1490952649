// The snapshot writer: a baseline JPEG of the processed frame at its size
// (quality 92, no chroma subsampling, JFIF 1.02), fresh names, and no file
// left behind when the disk is full.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "app/strip/snapshot_writer.h"
#include "helpers/temp_dir.h"
#include "media/effects.h"
#include "media/picture.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;

// A YUY2 frame with gradients in luma and both chroma planes.
std::vector<uint8_t> yuy2_pattern(uint32_t w, uint32_t h, bool noisy = false) {
    // YUY2 packs two pixels into four bytes, Y U Y V, so a 160 x 96 frame takes 30720 bytes. The
    // width has to be even, because each step below writes a whole pair.
    std::vector<uint8_t> f(std::size_t{w} * h * 2);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; x += 2) {
            uint8_t* p = &f[(std::size_t{y} * w + x) * 2];
            // A fixed seed gives the same frame on every run. The noise is the top byte of the
            // state, since the low bits of such a generator repeat after short periods.
            seed = seed * 1103515245 + 12345;
            const uint8_t noise = noisy ? static_cast<uint8_t>(seed >> 24) : 0;
            // At a width of 160 the luma ramp runs from 16 to 233, inside video range. Noise is
            // XORed in after the ramp and may leave that range.
            p[0] = static_cast<uint8_t>(16 + (x * 219) / w) ^ noise;
            p[1] = static_cast<uint8_t>(64 + (y * 128) / h);
            p[2] = static_cast<uint8_t>(16 + ((x + 1) * 219) / w) ^ noise;
            p[3] = static_cast<uint8_t>(192 - (x * 128) / w);
        }
    return f;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// The payload of the first marker segment of this type.
std::string segment(const std::string& jpeg, uint8_t marker) {
    // Starts after the two SOI bytes and needs four more for marker and length, so a truncated
    // file ends the walk with an empty string.
    for (std::size_t i = 2; i + 4 <= jpeg.size();) {
        if (static_cast<uint8_t>(jpeg[i]) != 0xFF) return {};
        const uint8_t m = static_cast<uint8_t>(jpeg[i + 1]);
        const std::size_t len = (static_cast<uint8_t>(jpeg[i + 2]) << 8) | static_cast<uint8_t>(jpeg[i + 3]);
        // The length field counts its own two bytes but not the marker, hence len - 2 here and 2 +
        // len for the step to the next segment.
        if (m == marker) return jpeg.substr(i + 4, len - 2);
        // Entropy-coded data follows the start of scan and cannot be walked by lengths.
        if (m == 0xDA) return {};
        i += 2 + len;
    }
    return {};
}

TEST(SnapshotWriter, WritesTheFrameAsABaselineJpegIntoANewFolder) {
    testing::TempDir dir("gf-snapshot");
    // Neither level of this folder exists yet, so the writer has to create both.
    const fs::path folder = dir.path() / "missing" / "Glimmer Frame";
    const uint32_t w = 160, h = 96;
    const auto frame = yuy2_pattern(w, h);
    auto written = write_snapshot(folder, frame, w, h);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(written->parent_path(), folder);
    EXPECT_EQ(written->filename().string().rfind("Glimmer Frame ", 0), 0u);
    EXPECT_EQ(written->extension(), ".jpg");
    EXPECT_EQ(files_in(folder), std::vector<fs::path>{*written}) << "a temporary file was left behind";

    const std::string jpeg = testing::slurp(*written);
    const std::string app0 = segment(jpeg, 0xE0);
    ASSERT_GE(app0.size(), 12u);
    // The explicit length keeps the zero byte, at which a plain literal would end.
    EXPECT_EQ(app0.substr(0, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(app0[5], 1);
    EXPECT_EQ(app0[6], 2) << "JFIF 1.02";
    EXPECT_EQ(app0[7], 0) << "no density units";
    EXPECT_EQ(app0.substr(8, 4), std::string("\0\1\0\1", 4)) << "aspect 1:1";
    const std::string sof = segment(jpeg, 0xC0);  // baseline
    // Precision, two bytes each of height and width, a component count and three bytes per
    // component: 6 + 3 * 3 = 15.
    ASSERT_EQ(sof.size(), 15u);
    EXPECT_EQ((uint8_t(sof[1]) << 8) | uint8_t(sof[2]), int(h));
    EXPECT_EQ((uint8_t(sof[3]) << 8) | uint8_t(sof[4]), int(w));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(uint8_t(sof[6 + 3 * c + 1]), 0x11) << "component " << c << " subsampled";
    // Quality 92: Annex K's tables at 16 % (16 -> 3, 11 -> 2, 12 -> 2 in zig-zag order).
    const std::string dqt = segment(jpeg, 0xDB);
    ASSERT_GE(dqt.size(), 4u);
    // Byte 0 holds the table's precision and number, so values start at 1. The scale is 200 - 2 *
    // 92 = 16 %, rounded: (16 * 16 + 50) / 100 = 3.
    EXPECT_EQ(std::vector<int>({dqt[1], dqt[2], dqt[3]}), std::vector<int>({3, 2, 2}));

    // The pixels are the frame's, within JPEG error.
    auto decoded = read_picture_file(written->string());
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    ASSERT_EQ(decoded->width, w);
    ASSERT_EQ(decoded->height, h);
    const auto expected = yuy2_to_rgba(frame, w, h);
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Alpha is left out, which is why the mean below divides by three quarters of the byte
        // count.
        if (i % 4 == 3) continue;
        const int d = std::abs(int(expected[i]) - int(decoded->rgba[i]));
        total += d;
        worst = std::max(worst, d);
    }
    EXPECT_LT(total / (expected.size() * 3 / 4), 2.0);
    EXPECT_LT(worst, 24);
}

TEST(SnapshotWriter, TwoSnapshotsInOneSecondGetTheSecondNumberTwo) {
    testing::TempDir dir("gf-snapshot");
    const auto now = std::chrono::system_clock::now();
    const auto frame = yuy2_pattern(32, 16);
    auto first = write_snapshot(dir.path(), frame, 32, 16, now);
    // Passing the same time point again puts both names in one second, whatever the clock does
    // between the calls.
    auto second = write_snapshot(dir.path(), frame, 32, 16, now);
    ASSERT_TRUE(first.ok() && second.ok());
    std::string name = first->stem().string() + " (2).jpg";
    EXPECT_EQ(second->filename().string(), name);
    EXPECT_EQ(testing::slurp(*first), testing::slurp(*second)) << "the second must not replace the first";
}

TEST(SnapshotWriter, RefusesSizesTheEncoderCannotTake) {
    testing::TempDir dir("gf-snapshot");
    auto empty = write_snapshot(dir.path(), {}, 0, 0);
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// In a child of its own, on a tiny tmpfs: 0 = an error and no file left.
int full_disk_child(const fs::path& mount_at) {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    // Without a private tree, the tmpfs could propagate out of this namespace to the rest of the
    // system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", mount_at.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    // Noise compresses badly, so this JPEG outgrows the 64 KiB of the tmpfs.
    auto written = write_snapshot(mount_at, yuy2_pattern(640, 480, true), 640, 480);
    if (written.ok()) return 1;
    if (written.error().to_string().find("No space left on device") == std::string::npos) return 3;
    if (!files_in(mount_at).empty()) return 2;
    return 0;
}

TEST(SnapshotWriter, AFullDiskGivesAnErrorAndLeavesNoFile) {
    testing::TempDir dir("gf-snapshot");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit keeps the child from running the parent's destructors and the rest of the test
    // program.
    if (pid == 0) ::_exit(full_disk_child(dir.path()));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written anyway, 2: a file was left, 3: another error";
}

}  // namespace
}  // namespace glimmerframe
