// The session's video rules (key-frame wait, skip-ahead, resync) against a
// decoder stand-in whose queue level and push results the test sets.
#include "media/video.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers/log_capture.h"

using namespace glimmerframe;
using namespace glimmerframe::testing;
using namespace std::chrono_literals;

namespace {

// A real VideoPath is fed hand-made packets while everything around it is replaced: the decoders,
// the recorder, the session and the clock. Decoders are built through a lambda and report into a
// Bench that outlives them, so a test can still see what a replaced decoder received and in which
// order decoders came and went. The fixture is itself the session and counts what the path tells
// it. Most tests call start() to get past the first key frame, then set the queue level, the
// undecoded amount, a failure or the time, send a packet and compare the counters.
struct Push {
    uint64_t ts;
    bool key;
    size_t size;
};

// What the stand-in decoders share with the test.
struct Bench {
    // Shared by all decoders, so one built after a skip-ahead reports the same level until the
    // test lowers it.
    uint64_t level = 0;
    Undecoded undecoded;
    // Works once: the push that fails clears it. The two flags below stay in force until the test
    // resets them.
    bool fail_next_push = false;
    bool fail_build = false;
    bool fail_key_request = false;
    // Counts successful builds only, while built_formats also gets the attempts that fail.
    int built = 0;
    std::vector<std::string> events;  // "build N", "drop N"
    std::vector<Push> pushes;
    std::vector<StreamFormat> built_formats;
};

class StandIn : public DecoderHandle {
public:
    StandIn(Bench& bench, int id, uint64_t limit) : bench_(bench), id_(id), limit_(limit) {}
    // Logging the destruction lets tests tell whether the old decoder went before or after its
    // replacement was built. The Bench must still exist at this point.
    ~StandIn() override { bench_.events.push_back("drop " + std::to_string(id_)); }
    Status push(std::span<const uint8_t> au, uint64_t ts, bool key) override {
        if (bench_.fail_next_push) {
            bench_.fail_next_push = false;
            // The context goes in front of the message, giving "decoding: bad slice" in the log. A
            // failed push is not added to pushes.
            return Error::message("bad slice").context("decoding");
        }
        bench_.pushes.push_back({ts, key, au.size()});
        return {};
    }
    uint64_t queued() const override { return bench_.level; }
    uint64_t queue_limit() const override { return limit_; }
    Undecoded undecoded() override { return bench_.undecoded; }

private:
    Bench& bench_;
    int id_;
    uint64_t limit_;
};

// The recorder's place among the packet sinks.
class RecorderStandIn final : public PacketSink {
public:
    // Keeps references because the path takes ownership of the recorder; the test reads the
    // results from its own vectors.
    RecorderStandIn(std::vector<StreamFormat>& checks, std::vector<Push>& recorded)
        : checks_(checks), recorded_(recorded) {}
    Status open(const StreamFormat& f) override {
        checks_.push_back(f);
        return {};
    }
    Status push(bool key, uint64_t ts, std::span<const uint8_t> au) override {
        recorded_.push_back({ts, key, au.size()});
        return {};
    }
    void close() override {}

private:
    std::vector<StreamFormat>& checks_;
    std::vector<Push>& recorded_;
};

// Being the session itself, the fixture passes *this to the path, and the path's callbacks land
// directly in the counters below.
class VideoPathTest : public ::testing::Test, public StreamSession {
protected:
    // StreamSession
    Status request_key_frame() override {
        // Counted before the failure check, so a request that cannot be written counts too.
        ++key_requests;
        if (bench.fail_key_request) return Error::message("connection reset");
        return {};
    }
    void publish_format(const StreamFormat& f) override { status_format = f; }
    void skipped_ahead() override { ++skips; }
    void count_video_bytes(uint64_t n) override { video_bytes += n; }
    void count_frames(uint64_t n) override { frames += n; }
    void count_dropped(uint64_t n) override { dropped += n; }

    VideoPathTest() { reset(); }

    // Starts over with no decoder, no format and zero counters.
    void reset() {
        bench = Bench{};
        status_format.reset();
        recorder_checks.clear();
        recorded.clear();
        key_requests = 0;
        skips = 0;
        frames = dropped = video_bytes = 0;
        // Stands in for the decoder factory. The format is noted before the failure check, and
        // numbers are given only to decoders really built, starting at 1 after each reset.
        auto build = [this](const StreamFormat& f) -> Result<std::unique_ptr<DecoderHandle>> {
            bench.built_formats.push_back(f);
            if (bench.fail_build) return Error::message("no decoder for you");
            int id = ++bench.built;
            bench.events.push_back("build " + std::to_string(id));
            // The limit depends on the frame rate as in real decoders: 8 buffers at 30 fps, 15 at
            // 60.
            return std::unique_ptr<DecoderHandle>(std::make_unique<StandIn>(bench, id, decoder_queue_limit(f.fps)));
        };
        path.reset();
        path = std::make_unique<VideoPath>(build, std::make_unique<RecorderStandIn>(recorder_checks, recorded), *this,
                                           [this] { return clock; });
    }

    // Builds a payload as the path expects it: one flag byte, the timestamp in eight bytes with
    // the highest first, then the access unit. For 0x0102030405060708, p[1] is 0x01 and p[8] is
    // 0x08.
    static std::vector<uint8_t> packet(bool key, uint64_t ts, size_t au_size = 4) {
        std::vector<uint8_t> p(9 + au_size, 0xAB);
        // 0xFE has every bit set except bit 0, so code that merely tested the byte for non-zero
        // would take this for a key frame.
        p[0] = key ? 0x01 : 0xFE;  // only bit 0 counts
        for (int i = 0; i < 8; ++i) p[1 + i] = uint8_t(ts >> (56 - 8 * i));
        return p;
    }
    Status send(bool key, uint64_t ts, size_t au_size = 4) { return path->on_video_packet(packet(key, ts, au_size)); }
    // Brings the path to normal decoding. Pushes are cleared so a test sees only its own, but the
    // events and counters keep the first build and the first frame.
    void start(uint32_t fps = 30) {
        ASSERT_TRUE(path->on_stream_format(StreamFormat{"h264", 1280, 720, fps, 0, false}).ok());
        ASSERT_TRUE(send(true, 0).ok());  // first key frame: decoding runs
        bench.pushes.clear();
    }

    Bench bench;
    std::optional<StreamFormat> status_format;
    std::vector<StreamFormat> recorder_checks;
    std::vector<Push> recorded;
    int key_requests = 0;
    int skips = 0;
    std::atomic<uint64_t> frames{0}, dropped{0}, video_bytes{0};
    std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};
    // Declared last so that it is destroyed first: the decoders and the recorder it owns hold
    // references to the members above.
    std::unique_ptr<VideoPath> path;
};

}  // namespace

TEST_F(VideoPathTest, PacketsBeforeAnyFormatAreOnlyCountedAndRecorded) {
    // The byte count leaves out the 9-byte header, so this packet adds exactly 100.
    ASSERT_TRUE(send(true, 7, 100).ok());
    // One byte shorter than the header. It is ignored without an error, and is neither counted nor
    // recorded.
    ASSERT_TRUE(path->on_video_packet(std::vector<uint8_t>(8, 1)).ok());  // too short: nowhere
    EXPECT_EQ(video_bytes, 100u);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].ts, 7u);
    EXPECT_TRUE(recorded[0].key);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(bench.built, 0);
}

TEST_F(VideoPathTest, NewFormatWaitsForKeyFrameWithoutAsking) {
    StreamFormat f{"hevc", 1920, 1080, 30, 90, true};
    ASSERT_TRUE(path->on_stream_format(f).ok());
    EXPECT_EQ(status_format, f);
    EXPECT_EQ(recorder_checks, std::vector<StreamFormat>{f});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(false, i * 33333).ok());
    ASSERT_TRUE(send(true, 0x0102030405060708, 0).ok());  // an empty access unit is a packet too
    ASSERT_TRUE(send(false, 5).ok());
    EXPECT_EQ(dropped, 3u);
    // The key frame and the one after it. The recorder still gets all five packets, since the wait
    // holds back only the decoder.
    EXPECT_EQ(frames, 2u);
    ASSERT_EQ(bench.pushes.size(), 2u);
    EXPECT_TRUE(bench.pushes[0].key);
    EXPECT_EQ(bench.pushes[0].ts, 0x0102030405060708u);
    EXPECT_EQ(bench.pushes[0].size, 0u);
    EXPECT_FALSE(bench.pushes[1].key);
    EXPECT_EQ(recorded.size(), 5u);
    EXPECT_EQ(key_requests, 0);

    // Only the frame rate changes: still a new decoder and a new wait; the
    // recorder is told and decides itself.
    StreamFormat faster = f;
    faster.fps = 60;
    ASSERT_TRUE(path->on_stream_format(faster).ok());
    EXPECT_EQ(bench.events, (std::vector<std::string>{"build 1", "drop 1", "build 2"}));
    EXPECT_EQ(recorder_checks.back(), faster);
    // The stream was decoding before the format changed, yet this packet is dropped: the earlier
    // key frame does not count for the new decoder.
    ASSERT_TRUE(send(false, 6).ok());
    EXPECT_EQ(dropped, 4u);
    EXPECT_EQ(key_requests, 0);
}

TEST_F(VideoPathTest, QueueOverTheLimitSkipsAheadAfterPatienceOrAtOnce) {
    struct Step {
        uint64_t level;
        std::chrono::milliseconds at;  // since the first step
        bool skips;
    };
    struct Case {
        const char* name;
        // Sets the queue limit, 8 at 30 fps and 15 at 60. The level that skips at once is eight
        // times that: 64 and 120, with 63 and 119 still tolerated.
        uint32_t fps;
        // Above the limit, patience lasts 750 ms from the first packet that saw it. In the third
        // case the 8 at 500 ms ends that period, so the 9 at 600 ms starts a new one and the skip
        // comes at 1350 ms, not at 750.
        std::vector<Step> steps;
    } cases[] = {
        {"patience", 30, {{9, 0ms, false}, {9, 740ms, false}, {9, 750ms, true}}},
        {"at once", 30, {{63, 0ms, false}, {64, 10ms, true}}},
        {"exactly the limit clears", 30, {{9, 0ms, false}, {8, 500ms, false}, {9, 600ms, false}, {9, 1340ms, false}, {9, 1350ms, true}}},
        {"60 fps", 60, {{16, 0ms, false}, {119, 10ms, false}, {120, 20ms, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        start(c.fps);
        auto t0 = clock;
        for (const Step& s : c.steps) {
            // Level and clock are set before sending, because the path looks at them when a packet
            // arrives.
            bench.level = s.level;
            clock = t0 + s.at;
            size_t pushes = bench.pushes.size();
            ASSERT_TRUE(send(false, 1).ok());
            EXPECT_EQ(skips, s.skips ? 1 : 0) << "level " << s.level << " at " << s.at.count();
            // The packet that sets off the skip is not pushed to any decoder.
            EXPECT_EQ(bench.pushes.size(), pushes + (s.skips ? 0 : 1));
        }
    }
}

// A decoder that takes its input but never gives a picture holds what it
// was given while its source's queue stays empty: what it has not decoded
// skips ahead at once by its bytes or, for small frames, by their count.
TEST_F(VideoPathTest, UndecodedBacklogSkipsAheadAtOnce) {
    constexpr uint64_t MiB = 1u << 20;
    struct Case {
        uint32_t fps;
        // The queue level stays 0 here, so only this can cause a skip. The limits are 32 MiB or a
        // number of frames: 128 at 30 fps and 184 at 60, which is eight times the queue limit plus
        // 64.
        Undecoded undecoded;
        bool skips;
    } cases[] = {
        {30, {2, 32 * MiB - 1}, false},
        {30, {2, 32 * MiB}, true},
        {30, {127, 1000}, false},
        {30, {128, 1000}, true},
        {60, {183, 1000}, false},
        {60, {184, 1000}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fps << " fps, " << c.undecoded.frames << " frames, "
                                          << c.undecoded.bytes << " bytes");
        reset();
        LogCapture log;
        start(c.fps);
        // Set after start(), or the first key frame would already run into it.
        bench.undecoded = c.undecoded;
        // Even a key frame is dropped when it sets off the skip, so another one has to be
        // requested.
        ASSERT_TRUE(send(true, 1).ok());
        EXPECT_EQ(skips, c.skips ? 1 : 0);
        EXPECT_EQ(key_requests, c.skips ? 1 : 0);
        EXPECT_EQ(bench.pushes.size(), c.skips ? 0u : 1u);
        // What the decoder held plus the packet just sent: 3 for the two-frame case.
        EXPECT_EQ(dropped, c.skips ? c.undecoded.frames + 1 : 0u);
        EXPECT_EQ(log.count(fmt::format("the phone's video is not decoding ({} frames, {} MiB held); skipping ahead",
                                        c.undecoded.frames, c.undecoded.bytes / MiB)),
                  c.skips ? 1u : 0u);
        EXPECT_EQ(bench.built, c.skips ? 2 : 1);
    }
}

TEST_F(VideoPathTest, SkipAheadDropsTheBacklogAndAsksOnceForAKeyFrame) {
    LogCapture log;
    start();
    // Over the limit of 8 but under 64, so the first packet only starts the 750 ms.
    bench.level = 20;
    ASSERT_TRUE(send(false, 98).ok());  // behind since now
    bench.pushes.clear();
    clock += 750ms;
    uint64_t dropped_before = dropped;
    ASSERT_TRUE(send(false, 99).ok());
    // The 20 queued frames and this packet itself.
    EXPECT_EQ(dropped - dropped_before, 21u);
    EXPECT_EQ(skips, 1);
    EXPECT_EQ(key_requests, 1);
    EXPECT_TRUE(bench.pushes.empty());
    // The old decoder goes before the new one is built.
    EXPECT_EQ(bench.events, (std::vector<std::string>{"build 1", "drop 1", "build 2"}));
    EXPECT_EQ(bench.built_formats.back(), *status_format);
    EXPECT_EQ(log.count("this computer can't decode the video fast enough (20 frames behind); skipping ahead"), 1u);

    // Then non-key packets wait for the key frame.
    bench.level = 0;
    // Dropped while waiting, which makes 22, and without a second request. The level had to go
    // back to 0 first, or the new decoder would look overloaded as well.
    ASSERT_TRUE(send(false, 100).ok());
    ASSERT_TRUE(send(true, 101).ok());
    EXPECT_EQ(dropped - dropped_before, 22u);
    ASSERT_EQ(bench.pushes.size(), 1u);
    EXPECT_TRUE(bench.pushes[0].key);
    EXPECT_EQ(key_requests, 1);
}

TEST_F(VideoPathTest, DecodeErrorResyncsWithANewDecoderAndAKeyFrameRequest) {
    LogCapture log;
    start();
    bench.fail_next_push = true;
    // A decode error is handled inside the path, so the caller still sees success.
    ASSERT_TRUE(send(false, 1).ok());
    EXPECT_EQ(log.count("decode error: decoding: bad slice; resyncing"), 1u);
    EXPECT_EQ(key_requests, 1);
    // The new decoder is built while the old one still exists.
    EXPECT_EQ(bench.events, (std::vector<std::string>{"build 1", "build 2", "drop 1"}));
    // These depend on frames the new decoder never had, so they are held back until the key frame
    // with timestamp 4.
    ASSERT_TRUE(send(false, 2).ok());
    ASSERT_TRUE(send(false, 3).ok());
    EXPECT_TRUE(bench.pushes.empty());
    ASSERT_TRUE(send(true, 4).ok());
    ASSERT_EQ(bench.pushes.size(), 1u);
    EXPECT_EQ(bench.pushes[0].ts, 4u);
}

TEST_F(VideoPathTest, FailuresThatEndTheSession) {
    // A format the decoder cannot be built for.
    bench.fail_build = true;
    auto refused = path->on_stream_format(StreamFormat{"h264", 640, 480, 30, 0, false});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "no decoder for you");
    EXPECT_FALSE(path->has_decoder());
    bench.fail_build = false;

    // A rebuild after a skip-ahead or a decode error that fails: the session
    // ends with it rather than run on without video.
    for (bool after_skip : {true, false}) {
        SCOPED_TRACE(after_skip ? "skip-ahead" : "resync");
        start();
        // Only after start(), which needs a working build. The packet then forces a rebuild, by
        // level 64 or by a failed push, and the build error must come back to the caller.
        bench.fail_build = true;
        if (after_skip)
            bench.level = 64;
        else
            bench.fail_next_push = true;
        auto ended = send(true, 1);
        ASSERT_FALSE(ended.ok());
        EXPECT_EQ(ended.error().to_string(), "no decoder for you");
        // Holds for the resync too, although there the old decoder still exists during the build:
        // it is not kept as a fallback.
        EXPECT_FALSE(path->has_decoder());
        bench.fail_build = false;
        bench.level = 0;
    }

    // The key-frame request cannot be written.
    start();
    bench.fail_key_request = true;
    bench.level = 64;
    // Level 64 skips at once and builds work again, so the failed key-frame request is the only
    // error left to report.
    auto write_failed = send(false, 1);
    ASSERT_FALSE(write_failed.ok());
    EXPECT_EQ(write_failed.error().to_string(), "connection reset");
}
