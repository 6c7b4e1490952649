// Capture thumbnails: the first frame of a recording through GStreamer and
// pictures fitted into 320 x 320, with failures giving no picture.
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "app/runner.h"
#include "app/strip/capture_pump.h"
#include "app/strip/thumbnails.h"
#include "base/process.h"
#include "helpers/engine_status_builder.h"
#include "helpers/media_helpers.h"
#include "helpers/peak_memory.h"
#include "helpers/picture_files.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Thumbnails, PicturesFitTheBox) {
    struct Case {
        uint64_t w, h;
        uint32_t want_w, want_h;
    } cases[] = {{1920, 1080, 320, 180}, {1080, 1920, 180, 320}, {100, 50, 320, 160},
                 {320, 320, 320, 320},   {5000, 1, 320, 1},      {3, 2000, 1, 320}};
    // Both directions scale: 1920 x 1080 shrinks by six to 320 x 180, and 100 x 50 grows by 3.2 to
    // 320 x 160. A side that would round down to nothing stays at one pixel, as 5000 x 1 shows
    // with 320 / 5000 = 0.064.
    for (const auto& c : cases) {
        const auto [w, h] = thumbnail_fit(c.w, c.h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

TEST(Thumbnails, FramesNeedTheirWholeSize) {
    // A 4 x 3 RGBA frame needs 48 bytes, and the 7 extra ones must be dropped from the picture.
    // The same 55 bytes are too few for 4 x 4, which needs 64.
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
    // The upper-case extension must be accepted. The two files after it hold the same valid JPEG
    // and are refused for their names: one has an extension that is not taken, the other promises
    // a PNG.
    testing::write_bytes((dir.path() / "Glimmer Frame a.JPG").string(), jpeg);
    testing::write_bytes((dir.path() / "Glimmer Frame a.gif").string(), jpeg);
    testing::write_bytes((dir.path() / "Glimmer Frame a.png").string(), jpeg);  // not what it says
    testing::spit(dir.path() / "Glimmer Frame b.jpg", "broken");
    std::vector<uint8_t> tiny(100 * 50 * 4, 255);
    auto png = testing::encode_png(tiny, 100, 50);
    testing::write_bytes((dir.path() / "Glimmer Frame c.png").string(), png);
    // The file stays small and merely claims the size in its header.
    testing::set_png_size(png, 200000, 200000);  // over the library's limits
    testing::write_bytes((dir.path() / "Glimmer Frame huge.png").string(), png);

    auto big = make_thumbnail(dir.path() / "Glimmer Frame a.JPG", CaptureKind::Snapshot);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 320u);
    EXPECT_EQ(big->height, 180u);
    EXPECT_EQ(big->rgba.size(), 320u * 180 * 4);
    // JPEG is lossy and the picture is scaled down, so red may be off by a few steps, while alpha
    // must stay exactly opaque.
    EXPECT_NEAR(big->rgba[0], 200, 8);
    EXPECT_EQ(big->rgba[3], 255);
    auto small = make_thumbnail(dir.path() / "Glimmer Frame c.png", CaptureKind::Snapshot);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 320u);
    EXPECT_EQ(small->height, 160u);
    // The last name was not written above, so a missing file is covered along with the unusable
    // ones.
    for (const char* name : {"Glimmer Frame a.gif", "Glimmer Frame a.png", "Glimmer Frame b.jpg",
                             "Glimmer Frame huge.png", "Glimmer Frame gone.png"})
        EXPECT_FALSE(make_thumbnail(dir.path() / name, CaptureKind::Snapshot)) << name;
}

fs::path encode_test_video(const fs::path& dir, int w, int h) {
    const fs::path out = dir / ("Glimmer Frame " + std::to_string(w) + "x" + std::to_string(h) + ".mp4");
    // Ten frames at ten per second make a recording of one second.
    auto run = run_program({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=10", "!",
                            "video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                                ",framerate=10/1",
                            "!", "x264enc", "!", "mp4mux", "!", "filesink", "location=" + out.string()},
                           std::chrono::seconds(60));
    // A failed encoder is reported here without stopping the test. The path is returned anyway,
    // and the caller's ASSERT on the thumbnail ends the test.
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
    // Recordings get a fixed width instead of being fitted into the square box as pictures are:
    // 1280 * 320 / 720 = 568.9. One row of tolerance allows for either rounding.
    EXPECT_NEAR(portrait->height, 569u, 1u);

    testing::spit(dir.path() / "Glimmer Frame empty.mp4", "");
    testing::spit(dir.path() / "Glimmer Frame junk.mkv", std::string(5000, 'j'));
    EXPECT_FALSE(make_thumbnail(dir.path() / "Glimmer Frame empty.mp4", CaptureKind::Recording));
    EXPECT_FALSE(make_thumbnail(dir.path() / "Glimmer Frame junk.mkv", CaptureKind::Recording));
}

// A finished MP4 of a phone whose key frames never decode (33 of 16 MiB,
// 554 MB) in the captures folder, listed three times by the strip: what
// all thumbnail work holds stays near its cap, and nothing is kept after.
// The start is taken with GStreamer's plug-ins already loaded by one
// thumbnail of a small recording, as they are once the app has shown one.
TEST(ThumbnailMemory, AnUndecodableRecordingIsListedWithinTheCapAndKeepsNothing) {
    return_large_blocks_to_the_system();  // as both programs do at their start
    gst_init(nullptr, nullptr);
    testing::TempDir dir("gf-thumbs-hostile");
    // The recording is made beside the captures folder, so the first listing finds that folder
    // empty. The later rename moves it in whole, with no half-written file to list.
    const fs::path captures = dir.path() / "captures", made = dir.path() / "Glimmer Frame hostile.mp4";
    fs::create_directories(captures);
    ASSERT_TRUE(testing::write_undecodable_recording(made.string(), testing::video_fixture("block-320x240.h264"),
                                                     (16u << 20) - 9, 33));
    ASSERT_TRUE(make_thumbnail(encode_test_video(dir.path(), 320, 240), CaptureKind::Recording));
    Settings settings;
    settings.captures_dir = captures.string();
    EngineHandle engine =
        assemble_engine_handle(settings, std::string("no microphone"), std::string("no identity"));
    EngineStatus status = testing::EngineStatusBuilder().settings(settings).build();
    StripState strip;
    HeadlessContext gui;
    const StripClock::time_point t0 = StripClock::now();
    // Runs the pump until the folder shows the expected number of files and no thumbnail is still
    // loading. The pump is given t0 + at instead of the real time, so listings seconds apart need
    // no sleeping.
    auto listed_and_settled = [&](StripClock::duration at, std::size_t files) {
        return testing::wait_until(
            [&] {
                run_capture_pump(strip, engine, gui, status, t0 + at);
                return strip.captures.size() == files &&
                       std::none_of(strip.thumbnails.begin(), strip.thumbnails.end(), [](const auto& t) {
                           return std::holds_alternative<ThumbnailLoading>(t.second);
                       });
            },
            60s);
    };
    ASSERT_TRUE(listed_and_settled(0s, 0));
    // The peak is reset after the plug-ins are loaded and the empty folder is listed, so neither
    // counts against the recording.
    ASSERT_TRUE(testing::reset_peak_rss());
    const std::uint64_t start = testing::peak_rss_bytes();

    fs::rename(made, captures / made.filename());
    for (auto at : {6s, 12s, 18s}) ASSERT_TRUE(listed_and_settled(at, 1)) << "listing at " << at.count() << " s";
    // Workers are joined before the second measurement, otherwise memory they still hold would
    // count as kept.
    strip.workers.join_all();
    const std::uint64_t peak = testing::peak_rss_bytes(), after = testing::rss_bytes();
    // What is kept can be negative when memory was given back since the start. The difference is
    // therefore signed, and divided instead of shifted.
    std::printf("empty folder %llu MB; with the recording listed three times: peak %llu MB above, %lld MB kept\n",
                static_cast<unsigned long long>(start >> 20), static_cast<unsigned long long>((peak - start) >> 20),
                static_cast<long long>((std::int64_t(after) - std::int64_t(start)) / (1 << 20)));
    EXPECT_TRUE(std::holds_alternative<ThumbnailUnavailable>(strip.thumbnails.at(captures / made.filename())));
    // The recording holds 33 * 16 = 528 MiB, so loading it whole would go far beyond these 250
    // MiB.
    EXPECT_LE(peak, start + (250u << 20));
    EXPECT_LE(after, start + (24u << 20));
}

// A recording (one that gives no thumbnail, so each listing tries it again)
// swapped with a FIFO over and over while the strip lists it: whatever a
// worker checked is what it decodes, so no worker
// waits on the FIFO (keeping its memory lease) and the strip, which joins
// its workers, ends.
TEST(ThumbnailWorkers, ARecordingSwappedForAFifoKeepsNoWorkerAndTheStripEnds) {
    gst_init(nullptr, nullptr);
    testing::TempDir dir("gf-thumbs-swap");
    const fs::path captures = dir.path() / "captures", other = dir.path() / "other";
    fs::create_directories(captures);
    const fs::path path = captures / "Glimmer Frame swapped.mp4";
    testing::spit(path, std::string(5000, 'j'));
    // No process writes to this FIFO, so an ordinary open for reading would block for good.
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);

    Settings settings;
    settings.captures_dir = captures.string();
    EngineHandle engine =
        assemble_engine_handle(settings, std::string("no microphone"), std::string("no identity"));
    EngineStatus status = testing::EngineStatusBuilder().settings(settings).build();
    // Held by pointer so that its destruction can be started on another thread and timed.
    auto strip = std::make_unique<StripState>();
    HeadlessContext gui;
    const StripClock::time_point t0 = StripClock::now();

    std::atomic<bool> stop{false};
    // Between this start and the join below nothing may return early, since destroying a joinable
    // std::thread terminates the program. That is why the loop counts its failures instead of
    // using ASSERT.
    std::thread swapper([&] {
        std::minstd_rand random(7);
        while (!stop) {
            ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        }
    });
    int stuck = 0, listings = 0;
    // Ends at the first listing that does not settle. The count has already been raised by then,
    // so the message below names listings - 1.
    for (; listings < 40 && stuck == 0; ++listings) {
        const auto at = t0 + listings * 6s;
        const bool settled = testing::wait_until(
            [&] {
                run_capture_pump(*strip, engine, gui, status, at);
                return std::none_of(strip->thumbnails.begin(), strip->thumbnails.end(),
                                    [](const auto& t) { return std::holds_alternative<ThumbnailLoading>(t.second); });
            },
            15s);
        if (!settled) ++stuck;
        std::this_thread::sleep_for(20ms);  // for another state of the swap
    }
    // The swapping stops before the strip is dropped, so the FIFO keeps one name from here on.
    stop = true;
    swapper.join();

    // Dropping the strip joins its workers and may block, so it runs on a thread of its own while
    // this one watches the time.
    auto ended = std::async(std::launch::async, [&] { strip.reset(); });
    // Taken before the rescue loop below, which would otherwise hide a hang by ending it.
    const bool quit = ended.wait_for(15s) == std::future_status::ready;
    // A worker still blocked on the FIFO is let go, so that this test ends.
    while (ended.wait_for(100ms) != std::future_status::ready) {
        // The last swap may have left the FIFO under either name, so both are tried.
        for (const fs::path& p : {path, other}) {
            // Opening the write end lets a reader blocked in open go on, and closing it gives that
            // reader end of file. With O_NONBLOCK the open fails at once when nobody reads.
            // Without O_TRUNC the regular file keeps its bytes.
            const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    EXPECT_EQ(stuck, 0) << "a worker was still decoding 15 s after listing " << listings - 1;
    EXPECT_TRUE(quit) << "dropping the strip waited more than 15 s for its workers";
}

}  // namespace
}  // namespace glimmerframe
