// The strip's state and its per-frame pump with a fake clock: listing
// cadence and selection, message expiry, the snapshot hand-over, thumbnails
// and the applied scene's key. Worker threads are real.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "app/runner.h"
#include "app/strip/capture_pump.h"
#include "app/strip/capture_row.h"
#include "app/strip/thumbnails.h"
#include "base/process.h"
#include "helpers/engine_status_builder.h"
#include "helpers/log_capture.h"
#include "helpers/media_helpers.h"
#include "helpers/peak_memory.h"
#include "helpers/picture_files.h"
#include "helpers/temp_dir.h"
#include "media/preview_slot.h"
#include "media/recorder.h"
#include "media/recorder_pipeline.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = StripClock;

// Writes the file, then sets its modification time to a fixed base plus the offset, leaving the
// access time alone. Listings sort by this time, so tests choose the order without waiting. A
// failed assertion in here returns from this helper only, not from the calling test.
void touch(const fs::path& p, std::chrono::seconds age_from_epoch_offset, std::string_view data = "x") {
    testing::spit(p, data);
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + age_from_epoch_offset.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<std::string> names(const std::vector<CaptureEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path.filename().string());
    return out;
}

// Time for the pump is `t0` plus an offset chosen by the test, while listing, decoding and writing
// run on real threads. Tests therefore step the fake clock to reach a limit and poll in real time
// for a worker's result.
struct PumpFixture : ::testing::Test {
    testing::TempDir dir{"gf-strip-pump"};
    fs::path captures = dir.path() / "captures";
    EngineHandle engine;
    EngineStatus status;
    StripState strip;
    HeadlessContext gui;
    Clock::time_point t0 = Clock::now();

    PumpFixture() {
        gst_init(nullptr, nullptr);
        Settings settings;
        settings.captures_dir = captures.string();
        engine = assemble_engine_handle(settings, std::string("no microphone"), std::string("no identity"));
        status = testing::EngineStatusBuilder().settings(settings).build();
        fs::create_directories(captures);
    }
    // One frame, then more at the same time until a listing it started has
    // landed (at most 20 s of real time).
    void pump(Clock::duration after) {
        run_capture_pump(strip, engine, gui, status, t0 + after);
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        // The extra frames repeat the same fake time, so waiting alone expires no message and
        // makes no periodic listing due. Running out of real time is not reported here; the test's
        // own checks then fail.
        while (strip.listing && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
            run_capture_pump(strip, engine, gui, status, t0 + after);
        }
    }
    // Pumps at a fixed time until `done` or 20 s of real time.
    bool pump_until(Clock::duration at, const std::function<bool()>& done) {
        return testing::wait_until(
            [&] {
                // Goes through `pump`, so `done` is asked after a frame that normally leaves no
                // listing under way.
                pump(at);
                return done();
            },
            20s);
    }
};

TEST(StripState, SceneKeysCompareByStepsTenthsAndEffects) {
    State base;
    base.camera = "back";
    base.codec = "h264";
    base.bitrate = 4'000'000;
    base.zoom = 1.0;
    const Effects effects;
    // Each case changes one thing from the base and says whether the key still matches. Bitrate is
    // cut to steps of 100,000: 4,099,999 is still step 40, 4,100,000 is step 41. Zoom is rounded
    // to tenths: 1.04 gives 10 like 1.0, 1.05 gives 11.
    struct Case {
        const char* name;
        std::function<void(State&, Effects&)> change;
        bool equal;
    } cases[] = {
        {"bitrate in the same 100 kbit/s step", [](State& s, Effects&) { s.bitrate = 4'099'999; }, true},
        {"bitrate in the next step", [](State& s, Effects&) { s.bitrate = 4'100'000; }, false},
        {"zoom rounding to the same tenth", [](State& s, Effects&) { s.zoom = 1.04; }, true},
        {"zoom 1.05 rounds half away from zero", [](State& s, Effects&) { s.zoom = 1.05; }, false},
        {"another camera", [](State& s, Effects&) { s.camera = "front"; }, false},
        {"torch on", [](State& s, Effects&) { s.torch = true; }, false},
        {"brightness changed", [](State&, Effects& e) { e.brightness = 0.1f; }, false},
        {"a NaN adjustment is never equal", [](State&, Effects& e) { e.contrast = NAN; }, false},
    };
    for (const auto& c : cases) {
        State s = base;
        Effects e = effects;
        c.change(s, e);
        EXPECT_EQ(scene_key(s, e) == scene_key(base, effects), c.equal) << c.name;
    }
    // Zooms that do not convert plainly to an integer: NaN counts as 0, -0.25 is -2.5 tenths and
    // rounds away from zero to -3, and 1e300 stops at the largest value, since converting it
    // directly would be undefined behaviour.
    State odd = base;
    odd.zoom = NAN;
    EXPECT_EQ(scene_key(odd, effects).zoom_tenths, 0);
    odd.zoom = -0.25;
    EXPECT_EQ(scene_key(odd, effects).zoom_tenths, -3);
    odd.zoom = 1e300;
    EXPECT_EQ(scene_key(odd, effects).zoom_tenths, INT64_MAX);
}

TEST(StripState, SettingsSaveErrorsShowAsStripErrors) {
    StripState strip;
    // An ordinary message is put up first, to show that the error takes its place and does not
    // wait for it to expire.
    post_status(strip, "Snapshot saved: a.jpg", false);
    // 28 is ENOSPC on Linux, which is where the "No space left on device" text comes from. The
    // context goes in front of the system's text, and the strip puts its own sentence before both.
    post_settings_save_error(strip, Error::io(28).context("writing settings.json"));
    ASSERT_TRUE(strip.status);
    EXPECT_EQ(strip.status->text, "Couldn't save your settings: writing settings.json: No space left on device");
    EXPECT_TRUE(strip.status->is_error);
}

TEST(CaptureListing, FilterOrderAndTheSixNewest) {
    testing::TempDir dir("gf-strip-list");
    const fs::path rec = dir.path() / "rec", snap = dir.path() / "snap";
    fs::create_directories(rec);
    fs::create_directories(snap);
    // The extension is matched in any case, so .MP4 counts; the name's prefix is not, so the
    // lower-case file below is left out. The text file, the bare prefix without an extension and
    // the hidden part file are left out too.
    touch(rec / "Glimmer Frame 2024-05-01 10.00.00.MP4", 10s);
    touch(rec / "glimmer frame 2024-05-01 10.00.01.mp4", 11s);  // prefix in lower case
    touch(rec / "Glimmer Frame notes.txt", 12s);
    touch(rec / "Glimmer Frame ", 13s);
    touch(rec / ".glimmerframe-snapshot-0000abcd.part", 14s);
    touch(rec / "Glimmer Frame tie.mkv", 20s);
    touch(snap / "Glimmer Frame tie.jpg", 20s);
    // The five pictures, at 30 to 34 s, are the newest and take the first five places. One place
    // remains for the two files at 20 s, and the recording gets it.
    for (int i = 0; i < 5; ++i) touch(snap / ("Glimmer Frame " + std::to_string(i) + ".png"), std::chrono::seconds(30 + i));

    const auto listed = newest_captures(rec, snap);
    // Seven matching files: the oldest (the MP4) is left out; the tie keeps recordings first.
    EXPECT_EQ(names(listed), (std::vector<std::string>{"Glimmer Frame 4.png", "Glimmer Frame 3.png",
                                                       "Glimmer Frame 2.png", "Glimmer Frame 1.png",
                                                       "Glimmer Frame 0.png", "Glimmer Frame tie.mkv"}));
    EXPECT_EQ(listed.back().kind, CaptureKind::Recording);
    EXPECT_EQ(listed.front().kind, CaptureKind::Snapshot);

    // With one folder for both kinds, each file must appear once, not once per kind.
    const auto only_rec = newest_captures(rec, rec);
    EXPECT_EQ(names(only_rec), (std::vector<std::string>{"Glimmer Frame tie.mkv", "Glimmer Frame 2024-05-01 10.00.00.MP4"}));
    // A folder that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(newest_captures(dir.path() / "missing", dir.path() / "missing").empty());
}

TEST_F(PumpFixture, ListsAtTheFirstFrameThenOnlyAfterMoreThanFiveSeconds) {
    // Nothing has been listed yet, so the first frame starts a listing whatever the clock says,
    // and it finds the folder empty.
    pump(0s);
    EXPECT_TRUE(strip.captures.empty());
    ASSERT_TRUE(strip.last_rescan);
    touch(captures / "Glimmer Frame a.jpg", 1s);
    pump(5s);
    EXPECT_TRUE(strip.captures.empty()) << "5 s exactly is not more than 5 s";
    pump(5s + 1ms);
    ASSERT_EQ(strip.captures.size(), 1u);
    // A listed file gets a thumbnail entry under its path straight away, whether or not it can be
    // decoded; this one holds just an "x".
    EXPECT_TRUE(strip.thumbnails.contains(captures / "Glimmer Frame a.jpg"));
    fs::remove(captures / "Glimmer Frame a.jpg");
    // Without a previous listing time the next frame lists at once. At 6 s less than a second has
    // passed since the listing at 5.001 s, so the interval alone would not bring one.
    strip.last_rescan.reset();  // as after a Delete
    pump(6s);
    EXPECT_TRUE(strip.captures.empty());
}

// A folder slow to list (50,000 files take a quarter of a second, a network
// folder may take longer) holds no frame: the listing runs on another
// thread and what it found lands in a later frame.
TEST_F(PumpFixture, ASlowListingHoldsNoFrame) {
    touch(captures / "Glimmer Frame a.jpg", 1s);
    // Shared between the test and the lister, each holding a reference, so a worker still running
    // after an early return from the test does not touch a dead object.
    struct Held {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::mutex mutex;
        std::optional<std::thread::id> thread;  // guarded by mutex
    };
    auto held = std::make_shared<Held>();
    strip.capture_lister = [held](const fs::path& recordings, const fs::path& snapshots) {
        {
            std::lock_guard lock(held->mutex);
            held->thread = std::this_thread::get_id();
        }
        // The wait is bounded, so a test that fails before releasing the lister does not block it
        // for ever.
        held->released.wait_for(10s);
        return newest_captures(recordings, snapshots);
    };
    const auto begun = std::chrono::steady_clock::now();
    // Calls the pump directly, because the fixture's `pump` would wait for the very listing that
    // is held back. The 30 frames cover 0 to 290 ms of fake time.
    for (int i = 0; i < 30; ++i) run_capture_pump(strip, engine, gui, status, t0 + i * 10ms);
    // The held lister would wait 10 s, so a frame that waited for it would go well past the 5 s
    // allowed here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << "a frame waited for the listing";
    EXPECT_TRUE(strip.captures.empty());
    auto lister_thread = [&] {
        std::lock_guard lock(held->mutex);
        return held->thread;
    };
    // The frames may finish before the worker has begun, so its thread id is waited for before it
    // is compared.
    ASSERT_TRUE(testing::wait_until([&] { return lister_thread().has_value(); }, 20s));
    EXPECT_NE(*lister_thread(), std::this_thread::get_id());

    held->release.set_value();
    // At 300 ms no second listing is due, so the capture found must come from the first one,
    // started before the release.
    ASSERT_TRUE(pump_until(300ms, [&] { return strip.captures.size() == 1; }));
    EXPECT_TRUE(strip.thumbnails.contains(captures / "Glimmer Frame a.jpg"));
}

TEST_F(PumpFixture, MessagesExpireStrictlyAfterEightSecondsFromTheNewestPost) {
    post_status(strip, "first", false, t0);
    pump(8s);
    ASSERT_TRUE(strip.status);
    pump(8s + 100ms);
    EXPECT_FALSE(strip.status);

    post_status(strip, "first", false, t0 + 10s);
    post_error_status(strip, "No picture to capture yet.", t0 + 15s);  // replaces at once
    // The first message would have run out at 18 s; the error posted at 15 s has its own eight
    // seconds and stays up to and including 23 s.
    pump(18s + 100ms);
    ASSERT_TRUE(strip.status);
    EXPECT_EQ(strip.status->text, "No picture to capture yet.");
    EXPECT_TRUE(strip.status->is_error);
    pump(23s);
    EXPECT_TRUE(strip.status);
    pump(23s + 100ms);
    EXPECT_FALSE(strip.status);
}

TEST_F(PumpFixture, ASnapshotWithoutAFrameGivesUpAfterTwoSeconds) {
    snapshot_clicked(strip, *engine.preview, t0);
    EXPECT_TRUE(engine.preview->snapshot_wanted);
    // At exactly two seconds the request is still alive and nothing has been said; past it, the
    // request is dropped and the error appears in the same frame.
    pump(2s);
    EXPECT_TRUE(strip.snapshot_request);
    EXPECT_FALSE(strip.status);
    pump(2s + 100ms);
    EXPECT_FALSE(strip.snapshot_request);
    ASSERT_TRUE(strip.status);
    EXPECT_EQ(strip.status->text, "No picture to capture yet.");
    EXPECT_TRUE(strip.status->is_error);
}

TEST_F(PumpFixture, ASnapshotFrameIsWrittenPostedAndListed) {
    snapshot_clicked(strip, *engine.preview, t0);
    // YUY2 takes two bytes a pixel, so 64 x 48 needs 6144 bytes; 0x80 in every byte is a mid grey.
    std::vector<uint8_t> yuy2(64 * 48 * 2, 0x80);
    engine.preview->store_snapshot(Snapshot{yuy2, 64, 48});
    pump(100ms);
    // The request ends in the frame that picks up the picture. Encoding and writing go on in
    // `snapshot_thread`, so the outcome is known only once that is gone.
    EXPECT_FALSE(strip.snapshot_request);
    ASSERT_TRUE(pump_until(100ms, [&] { return !strip.snapshot_thread; }));
    ASSERT_TRUE(strip.status);
    EXPECT_FALSE(strip.status->is_error) << strip.status->text;
    EXPECT_EQ(strip.status->text.rfind("Snapshot saved: Glimmer Frame ", 0), 0u) << strip.status->text;
    EXPECT_TRUE(strip.status->text.ends_with(".jpg"));
    // The saved snapshot is listed at once (the listing was invalidated).
    ASSERT_EQ(strip.captures.size(), 1u);
    EXPECT_EQ("Snapshot saved: " + strip.captures[0].path.filename().string(), strip.status->text);
}

TEST_F(PumpFixture, ASnapshotThatCannotBeWrittenPostsTheSystemError) {
    fs::remove_all(captures);
    // A plain file in the folder's place makes the write fail even for root, whom folder
    // permissions would not stop.
    testing::spit(captures, "a file where the folder should be");
    testing::LogCapture log;
    snapshot_clicked(strip, *engine.preview, t0);
    engine.preview->store_snapshot(Snapshot{std::vector<uint8_t>(16 * 16 * 2, 0), 16, 16});
    // Both must be clear: before the frame is picked up there is no thread yet, and afterwards the
    // request is gone while the thread still runs.
    ASSERT_TRUE(pump_until(0s, [&] { return !strip.snapshot_request && !strip.snapshot_thread; }));
    ASSERT_TRUE(strip.status);
    EXPECT_TRUE(strip.status->is_error);
    EXPECT_EQ(strip.status->text.rfind("Couldn't save the snapshot: ", 0), 0u) << strip.status->text;
    EXPECT_NE(strip.status->text.find("(os error "), std::string::npos) << strip.status->text;
    // The log keeps what the message line shows for 8 s.
    const std::string why = strip.status->text.substr(std::string("Couldn't save the snapshot: ").size());
    // The logged reason must be the same text as on the message line, and be logged once even
    // though many frames were pumped.
    EXPECT_EQ(log.count("could not save the snapshot: " + why), 1u);
}

// A recording that fails is set aside under a name that is not listed: its
// tile leaves the gallery in the frame that shows the failure.
TEST_F(PumpFixture, AFailedRecordingLeavesTheGalleryWithItsNotice) {
    const fs::path path = captures / "Glimmer Frame 2025-03-07 18.05.09.mkv";
    // Stands for the partly written recording, so that the gallery has a tile to lose. The
    // pipeline below never writes to it.
    touch(path, 1s, "partial");
    pump(0s);
    ASSERT_EQ(names(strip.captures), std::vector<std::string>{path.filename().string()});

    // The muxer writes into /dev/full: every write fails with "no space".
    StreamFormat format;
    format.codec = "h264";
    format.width = 320;
    format.height = 240;
    format.fps = 30;
    GstElement* p =
        gst_parse_launch(recording_launch_description(format, CaptureFormat::Mkv, std::nullopt).c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    GstElement* file = gst_bin_get_by_name(GST_BIN(p), "file");
    set_string_property(file, "location", "/dev/full");
    // gst_bin_get_by_name hands out a new reference, which has to be given back here; the one for
    // "src" further down is kept by the recording instead.
    gst_object_unref(file);
    Recording recording;
    recording.path = path;
    recording.format = format;
    // The recording takes over the pipeline's reference. `p` is used after this as a plain pointer
    // and must not be released separately.
    recording.pipeline.reset(p);
    recording.video_src.reset(gst_bin_get_by_name(GST_BIN(p), "src"));
    ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Hands a ready-made recording to the recorder instead of starting one there, which is what
    // allows the sink to be redirected first.
    adopt_recording(*engine.recorder, std::move(recording));
    const auto units = testing::load_access_units(testing::video_fixture("block-320x240.h264"), "h264");
    ASSERT_TRUE(testing::wait_until(
        [&] {
            // The same packets are sent again and again, because the write error surfaces on the
            // pipeline's side some time after a packet was accepted. The loop ends when the
            // recorder reports no recording any more.
            for (const auto& u : units) record_video_packet(*engine.recorder, u.key, u.ts_us, u.bytes);
            return !recording_status(*engine.recorder);
        },
        15000ms));

    // One second after the listing at 0 s no regular listing is due, so the tile can only go
    // because the failure itself causes a new look at the folder.
    ASSERT_TRUE(pump_until(1s, [&] { return strip.status.has_value(); }));
    EXPECT_EQ(strip.status->text.rfind("The recording failed: ", 0), 0u) << strip.status->text;
    EXPECT_TRUE(strip.captures.empty()) << "the failed recording is still in the gallery";
}

TEST_F(PumpFixture, ThumbnailsLoadFailRetryAndGoWithTheirFiles) {
    std::vector<uint8_t> rgba(200 * 100 * 4, 200);
    testing::write_bytes((captures / "Glimmer Frame good.png").string(), testing::encode_png(rgba, 200, 100));
    touch(captures / "Glimmer Frame bad.JPG", 1s, "not a picture");
    const fs::path good = captures / "Glimmer Frame good.png", bad = captures / "Glimmer Frame bad.JPG";
    pump(0s);
    ASSERT_EQ(strip.captures.size(), 2u);
    auto settled = [&] {
        // True when no entry is still loading. An empty map counts as settled too, so the tests
        // list first and check the number of captures before relying on this.
        return std::none_of(strip.thumbnails.begin(), strip.thumbnails.end(),
                            [](const auto& t) { return std::holds_alternative<ThumbnailLoading>(t.second); });
    };
    ASSERT_TRUE(pump_until(0s, settled));
    ASSERT_TRUE(std::holds_alternative<TextureHandle>(strip.thumbnails.at(good)));
    // Thumbnails are 320 wide with the picture's proportions kept, and small pictures are
    // enlarged: 200 x 100 becomes 320 x 160.
    EXPECT_EQ(std::get<TextureHandle>(strip.thumbnails.at(good)).width, 320u);
    EXPECT_EQ(std::get<TextureHandle>(strip.thumbnails.at(good)).height, 160u);
    EXPECT_TRUE(std::holds_alternative<ThumbnailUnavailable>(strip.thumbnails.at(bad)));
    // One texture for the good picture; the failed one holds none.
    EXPECT_EQ(gui.live_textures(), 1);

    // The next listing keeps the failure: the same file is not decoded again.
    pump(6s);
    EXPECT_TRUE(std::holds_alternative<ThumbnailUnavailable>(strip.thumbnails.at(bad)));
    // A file that changed (its modification time, then its size) is tried again.
    touch(bad, 2s, "not a picture");
    pump(12s);
    // `pump` returns with the frame in which the listing landed, so the restarted entry is seen
    // loading before a later frame takes its result.
    EXPECT_TRUE(std::holds_alternative<ThumbnailLoading>(strip.thumbnails.at(bad)));
    ASSERT_TRUE(pump_until(12s, settled));
    pump(18s);
    EXPECT_TRUE(std::holds_alternative<ThumbnailUnavailable>(strip.thumbnails.at(bad)));
    // The other half of the check: the time stays at 2 s while the longer text changes the size.
    touch(bad, 2s, "still not a picture");
    pump(24s);
    EXPECT_TRUE(std::holds_alternative<ThumbnailLoading>(strip.thumbnails.at(bad)));
    ASSERT_TRUE(pump_until(24s, settled));

    fs::remove(good);
    pump(30s);
    EXPECT_FALSE(strip.thumbnails.contains(good));
    // Dropping the entry has to free its texture as well, or each deleted capture would leave one
    // behind.
    EXPECT_EQ(gui.live_textures(), 0) << "the removed thumbnail's texture was not freed";
}

// A FIFO named like a capture would block a plain open for ever: neither a
// picture nor a recording gets a worker, now or at later listings.
TEST_F(PumpFixture, CapturesThatAreNotRegularFilesGetNoWorker) {
    const fs::path picture = captures / "Glimmer Frame fifo.png", recording = captures / "Glimmer Frame fifo.mp4";
    ASSERT_EQ(::mkfifo(picture.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(recording.c_str(), 0600), 0);
    // Checked as soon as the listing lands, without waiting for any worker: a started one would
    // show as loading. The second round, more than five seconds on, shows that a new listing does
    // not try them either.
    for (auto at : {0s, 6s}) {
        pump(at);
        ASSERT_EQ(strip.captures.size(), 2u);
        for (const fs::path& p : {picture, recording})
            EXPECT_TRUE(std::holds_alternative<ThumbnailUnavailable>(strip.thumbnails.at(p))) << p << " at " << at.count();
    }
}

// Six 10000 x 10000 PNGs (400 MB each once decoded), then six newer ones cut
// short, each set listed three times: the peak stays bounded and a picture
// that gave no thumbnail is not decoded again. Then pictures under the
// budget, 1080p recordings and 10000 x 10000 JPEGs, six of each, all get
// their thumbnails.
TEST_F(PumpFixture, LargeCapturesKeepTheThumbnailsMemoryBounded) {
    // Kept outside the captures folder, so the original is never listed itself.
    const fs::path big = dir.path() / "big.png";
    testing::write_black_png(big.string(), 10000, 10000);
    const auto full = fs::file_size(big);
    for (int i = 0; i < 6; ++i) {
        const fs::path p = captures / ("Glimmer Frame big " + std::to_string(i) + ".png");
        fs::copy_file(big, p);
        // Times are set here rather than with `touch`, which would overwrite the copied picture.
        // Each later set starts 100 s higher, so its six files push the previous six out of the
        // list.
        const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    auto settled = [&] {
        return std::none_of(strip.thumbnails.begin(), strip.thumbnails.end(),
                            [](const auto& t) { return std::holds_alternative<ThumbnailLoading>(t.second); });
    };
    ASSERT_TRUE(testing::reset_peak_rss());
    // The level before any thumbnail work, which the limit of every listing below is measured
    // from.
    const std::uint64_t idle = testing::peak_rss_bytes();
    std::vector<std::uint64_t> growth;
    auto listing = [&](Clock::duration at) {
        // The peak is reset for each listing, so one listing's high mark does not hide or inflate
        // the next one's growth.
        ASSERT_TRUE(testing::reset_peak_rss());
        const std::uint64_t before = testing::peak_rss_bytes();
        pump(at);
        // Allows 120 s rather than the fixture's 20 s, since a listing may have six large files to
        // get through.
        ASSERT_TRUE(testing::wait_until(
            [&] {
                pump(at);
                return settled();
            },
            120s));
        // The values are unsigned, so the smaller of the two is subtracted; a peak below the
        // starting level gives 0 instead of wrapping round to a huge number.
        growth.push_back(testing::peak_rss_bytes() - std::min(before, testing::peak_rss_bytes()));
        std::printf("listing at %llds: peak %llu MB over the idle %llu MB, %llu MB over the listing's start\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(at).count()),
                    static_cast<unsigned long long>((testing::peak_rss_bytes() - std::min(idle, testing::peak_rss_bytes())) >> 20),
                    static_cast<unsigned long long>(idle >> 20),
                    static_cast<unsigned long long>(growth.back() >> 20));
        // 300 MiB is about 315 million bytes, less than the 400 million a single 10000 x 10000
        // picture needs at four bytes a pixel. Decoding even one of them in full would break the
        // limit.
        EXPECT_LE(testing::peak_rss_bytes(), idle + (300u << 20))
            << "listing at " << std::chrono::duration_cast<std::chrono::seconds>(at).count() << " s";
    };
    listing(0s);
    ASSERT_EQ(strip.captures.size(), 6u);
    // The same six files again, now with a known outcome: these two listings should add almost
    // nothing.
    listing(6s);
    listing(12s);

    for (int i = 0; i < 6; ++i) {
        const fs::path p = captures / ("Glimmer Frame short " + std::to_string(i) + ".png");
        fs::copy_file(big, p);
        // Half the file still has the PNG header with its width and height, so the size can be
        // read although the picture data ends early.
        fs::resize_file(p, full / 2);
        const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'100 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    listing(18s);
    ASSERT_EQ(strip.captures.front().path.filename().string().rfind("Glimmer Frame short", 0), 0u);
    listing(24s);
    listing(30s);
    // Later listings start nothing new: no climb after the first of each set.
    for (std::size_t i : {1u, 2u, 4u, 5u}) EXPECT_LT(growth[i], 32u << 20) << "listing " << i;

    // Six pictures under the pixel budget (112 MB each once decoded) all get
    // their thumbnail, a few at a time.
    const fs::path large = dir.path() / "large.png";
    // 7000 x 4000 x 4 is 112 million bytes. Two at once fit under the limit and three, 336
    // million, do not, so the six cannot all be decoded together.
    testing::write_black_png(large.string(), 7000, 4000);
    for (int i = 0; i < 6; ++i) {
        const fs::path p = captures / ("Glimmer Frame large " + std::to_string(i) + ".png");
        fs::copy_file(large, p);
        const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'200 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    listing(36s);
    for (const CaptureEntry& c : strip.captures)
        EXPECT_TRUE(std::holds_alternative<TextureHandle>(strip.thumbnails.at(c.path))) << c.path;

    const fs::path video = dir.path() / "video.mp4";
    // Makes a one-second clip, ten frames at 10 a second, in a separate process, so the encoder's
    // memory does not count towards this process's peak.
    auto run = run_program({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=10", "!",
                            "video/x-raw,width=1920,height=1080,framerate=10/1", "!", "x264enc",
                            "speed-preset=ultrafast", "!", "mp4mux", "!", "filesink", "location=" + video.string()},
                           std::chrono::seconds(60));
    ASSERT_TRUE(run.ok() && run->exit_status == 0);
    for (int i = 0; i < 6; ++i) {
        const fs::path p = captures / ("Glimmer Frame video " + std::to_string(i) + ".mp4");
        fs::copy_file(video, p);
        const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'300 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    listing(42s);
    for (const CaptureEntry& c : strip.captures)
        EXPECT_TRUE(std::holds_alternative<TextureHandle>(strip.thumbnails.at(c.path))) << c.path;

    // JPEGs of 10000 x 10000 decode at an eighth of their size.
    const fs::path jpeg = dir.path() / "big.jpg";
    // As many pixels as the PNGs above, but at an eighth a side is 1250 pixels, about 6 MB in all
    // at four bytes a pixel. These are therefore expected to give thumbnails.
    testing::write_grey_jpeg(jpeg.string(), 10000, 10000);
    for (int i = 0; i < 6; ++i) {
        const fs::path p = captures / ("Glimmer Frame jpeg " + std::to_string(i) + ".jpg");
        fs::copy_file(jpeg, p);
        const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'400 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    listing(48s);
    for (const CaptureEntry& c : strip.captures) {
        ASSERT_TRUE(std::holds_alternative<TextureHandle>(strip.thumbnails.at(c.path))) << c.path;
        EXPECT_EQ(std::get<TextureHandle>(strip.thumbnails.at(c.path)).width, 320u);
    }
}

TEST_F(PumpFixture, TheAppliedKeyIsTakenOnceMoreThanOneAndAHalfSecondsAfterTheClick) {
    PhoneStatus phone;
    phone.capabilities.cameras.push_back(Camera{"back", "Back", "back", "wide", {}, {}, {}});
    phone.state = State{};
    phone.state->camera = "back";
    phone.state->bitrate = 6'000'000;
    status = testing::EngineStatusBuilder().settings(status.settings).connected(phone).build();
    // Set directly in place of a click on a scene. At exactly 1.5 s no key is taken yet; at 1.6 s
    // it is built from the phone state in `status`.
    strip.applied_at = t0;
    pump(1500ms);
    EXPECT_FALSE(strip.applied_key);
    pump(1600ms);
    ASSERT_TRUE(strip.applied_key);
    EXPECT_EQ(strip.applied_key->camera, "back");
    // 6,000,000 bit/s in steps of 100,000 is 60.
    EXPECT_EQ(strip.applied_key->bitrate_steps, 60u);
}

TEST(ThumbnailChannel, AWorkerWhoseStripIsGoneEndsQuietly) {
    std::shared_ptr<ThumbnailChannel> tx;
    {
        StripState strip;
        // Keeps a reference to the channel beyond the strip's life, as a worker still decoding
        // would.
        tx = strip.thumbnail_tx;
    }
    // With the strip gone nobody receives, and `send` says so by returning false rather than
    // failing.
    EXPECT_FALSE(tx->send(ThumbnailResult{"x", std::nullopt}));
    // Called on the test's own thread, so the test would not get past this line if the worker
    // waited for a receiver.
    thumbnail_worker(tx, "/nonexistent/Glimmer Frame x.png", CaptureKind::Snapshot);  // drops its result
}

}  // namespace
}  // namespace glimmerframe
