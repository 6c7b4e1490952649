// Capture thumbnails: the first frame of a recording through GStreamer and
// pictures fitted into 320 x 320, with failures giving no picture.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "app/strip/thumbnails.h"
#include "base/process.h"
#include "helpers/picture_files.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;

TEST(Thumbnails, PicturesFitTheBox) {
    struct Case {
        uint64_t w, h;
        uint32_t want_w, want_h;
    } cases[] = {{1920, 1080, 320, 180}, {1080, 1920, 180, 320}, {100, 50, 320, 160},
                 {320, 320, 320, 320},   {5000, 1, 320, 1},      {3, 2000, 1, 320}};
    for (const auto& c : cases) {
        const auto [w, h] = thumbnail_fit(c.w, c.h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(Thumbnails, FramesNeedTheirWholeSize) {
    std::vector<uint8_t> bytes(4 * 3 * 4 + 7, 9);
    auto picture = rgba_picture_from_frame(4, 3, bytes);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->rgba.size(), 48u);
    EXPECT_FALSE(rgba_picture_from_frame(4, 4, bytes));
}

TEST(Thumbnails, SnapshotFilesByTheirExtension) {
    testing::TempDir dir("gf-thumbs");
    std::vector<uint8_t> rgba(1920 * 1080 * 4, 0);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 200, rgba[i + 3] = 255;
    const auto jpeg = testing::encode_jpeg(rgba, 1920, 1080);
    testing::write_bytes((dir.path() / "Glimmer Frame a.JPG").string(), jpeg);
    testing::write_bytes((dir.path() / "Glimmer Frame a.gif").string(), jpeg);
    testing::write_bytes((dir.path() / "Glimmer Frame a.png").string(), jpeg);  // not what it says
    testing::spit(dir.path() / "Glimmer Frame b.jpg", "broken");
    std::vector<uint8_t> tiny(100 * 50 * 4, 255);
    auto png = testing::encode_png(tiny, 100, 50);
    testing::write_bytes((dir.path() / "Glimmer Frame c.png").string(), png);
    testing::set_png_size(png, 200000, 200000);  // over the library's limits
    testing::write_bytes((dir.path() / "Glimmer Frame huge.png").string(), png);

    auto big = make_thumbnail(dir.path() / "Glimmer Frame a.JPG", CaptureKind::Snapshot);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 320u);
    EXPECT_EQ(big->height, 180u);
    EXPECT_EQ(big->rgba.size(), 320u * 180 * 4);
    EXPECT_NEAR(big->rgba[0], 200, 8);
    EXPECT_EQ(big->rgba[3], 255);
    auto small = make_thumbnail(dir.path() / "Glimmer Frame c.png", CaptureKind::Snapshot);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 320u);
    EXPECT_EQ(small->height, 160u);
    for (const char* name : {"Glimmer Frame a.gif", "Glimmer Frame a.png", "Glimmer Frame b.jpg",
                             "Glimmer Frame huge.png", "Glimmer Frame gone.png"})
        EXPECT_FALSE(make_thumbnail(dir.path() / name, CaptureKind::Snapshot)) << name;
}

fs::path encode_test_video(const fs::path& dir, int w, int h) {
    const fs::path out = dir / ("Glimmer Frame " + std::to_string(w) + "x" + std::to_string(h) + ".mp4");
    auto run = run_program({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=10", "!",
                            "video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                                ",framerate=10/1",
                            "!", "x264enc", "!", "mp4mux", "!", "filesink", "location=" + out.string()},
                           std::chrono::seconds(60));
    EXPECT_TRUE(run.ok() && run->exit_status == 0) << (run.ok() ? run->err : run.error().to_string());
    return out;
}

TEST(Thumbnails, RecordingsGiveTheirFirstFrameUprightAt320Wide) {
    gst_init(nullptr, nullptr);
    testing::TempDir dir("gf-thumbs");
    auto landscape = make_thumbnail(encode_test_video(dir.path(), 1280, 720), CaptureKind::Recording);
    ASSERT_TRUE(landscape);
    EXPECT_EQ(landscape->width, 320u);
    EXPECT_EQ(landscape->height, 180u);
    auto portrait = make_thumbnail(encode_test_video(dir.path(), 720, 1280), CaptureKind::Recording);
    ASSERT_TRUE(portrait);
    EXPECT_EQ(portrait->width, 320u);
    EXPECT_NEAR(portrait->height, 569u, 1u);

    testing::spit(dir.path() / "Glimmer Frame empty.mp4", "");
    testing::spit(dir.path() / "Glimmer Frame junk.mkv", std::string(5000, 'j'));
    EXPECT_FALSE(make_thumbnail(dir.path() / "Glimmer Frame empty.mp4", CaptureKind::Recording));
    EXPECT_FALSE(make_thumbnail(dir.path() / "Glimmer Frame junk.mkv", CaptureKind::Recording));
}

}  // namespace
}  // namespace glimmerframe
