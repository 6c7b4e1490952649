// The decoder pipeline with real GStreamer: the H.264 and H.265 fixtures
// (a white block in the top-left corner of a red field) decoded into a Null
// output with a preview slot.
#include "media/video.h"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "helpers/log_capture.h"
#include "helpers/media_helpers.h"
#include "helpers/peak_memory.h"
#include "base/logging.h"

using namespace glimmerframe;
using namespace glimmerframe::testing;
using namespace std::chrono_literals;

namespace {

class VideoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        logging::set_filter(logging::parse_log_filter("debug"));
    }
};

StreamFormat format_of(const std::string& codec, uint32_t rotation = 0, bool mirror = false) {
    return StreamFormat{codec, 320, 240, 30, rotation, mirror};
}

std::string fixture_for(const std::string& codec) {
    return video_fixture(codec == "hevc" ? "block-320x240.h265" : "block-320x240.h264");
}

using Rgba = std::array<uint8_t, 4>;
Rgba pixel(const PreviewFrame& f, uint32_t x, uint32_t y) {
    size_t i = (size_t(y) * f.width + x) * 4;
    return {f.bytes[i], f.bytes[i + 1], f.bytes[i + 2], f.bytes[i + 3]};
}
bool is_red(Rgba p) { return p[0] > 120 && p[1] < 90 && p[2] < 90; }
bool is_white(Rgba p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; }
bool is_black(Rgba p) { return p[0] < 24 && p[1] < 24 && p[2] < 24; }

// Pushes the fixture's first units at 30 fps on a thread until stopped.
class Feeder {
public:
    Feeder(VideoDecoder& decoder, std::vector<AccessUnit> units)
        : thread_([this, &decoder, units = std::move(units)] {
              for (size_t i = 0; !stop_; ++i) {
                  const AccessUnit& u = units[i % units.size()];
                  // Loop the stream with ever-growing timestamps.
                  uint64_t ts = i * 33333;
                  Status st = push_video_packet(decoder, u.bytes, ts, u.key);
                  if (!st) failures_++;
                  std::this_thread::sleep_for(33ms);
              }
          }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }
    int failures() const { return failures_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

// Waits for a preview that shows decoded video (the centre of the content
// is red) rather than the idle picture.
std::shared_ptr<const PreviewFrame> decoded_preview(PreviewSlot& slot) {
    std::shared_ptr<const PreviewFrame> found;
    wait_until(
        [&] {
            auto p = slot.latest_preview();
            if (p && p->width == 640 && p->height == 360 && is_red(pixel(*p, 320, 260))) found = p;
            return found != nullptr;
        },
        3s);
    return found;
}

// The first memory block of every buffer that passes the sink pad of the
// first element made by `factory`.
struct SeenMemory {
    std::mutex mu;
    std::vector<const GstMemory*> blocks;
};

GstPadProbeReturn note_memory(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* seen = static_cast<SeenMemory*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard lock(seen->mu);
    seen->blocks.push_back(gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0) : nullptr);
    return GST_PAD_PROBE_OK;
}

void probe_memory(GstElement* pipeline, const char* factory, SeenMemory* seen) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* f = gst_element_get_factory(element);
        if (f && std::string(GST_OBJECT_NAME(f)) == factory) {
            GstPad* pad = gst_element_get_static_pad(element, "sink");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, note_memory, seen, nullptr);
            gst_object_unref(pad);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

// The session side of the video path, counting what it is told.
struct CountingSession final : StreamSession {
    std::optional<StreamFormat> status;
    int key_requests = 0, skips = 0;
    std::atomic<uint64_t> frames{0}, dropped{0}, bytes{0};
    Status request_key_frame() override {
        ++key_requests;
        return {};
    }
    void publish_format(const StreamFormat& f) override { status = f; }
    void skipped_ahead() override { ++skips; }
    void count_video_bytes(uint64_t n) override { bytes += n; }
    void count_frames(uint64_t n) override { frames += n; }
    void count_dropped(uint64_t n) override { dropped += n; }
};

// A video packet payload: flags, timestamp, access unit.
std::vector<uint8_t> video_payload(const std::vector<uint8_t>& unit, bool key, uint64_t ts) {
    std::vector<uint8_t> p(9);
    p[0] = key;
    for (int k = 0; k < 8; ++k) p[1 + k] = uint8_t(ts >> (56 - 8 * k));
    p.insert(p.end(), unit.begin(), unit.end());
    return p;
}

}  // namespace

TEST(VideoTables, FlipQueueLimitTimesAndThumbnails) {
    struct Flip { uint32_t rotation; bool mirror; const char* method; } flips[] = {
        {0, false, "none"}, {0, true, "horizontal-flip"}, {45, true, "horizontal-flip"},
        {90, false, "clockwise"}, {90, true, "upper-left-diagonal"}, {180, false, "rotate-180"},
        {180, true, "vertical-flip"}, {270, false, "counterclockwise"}, {270, true, "upper-right-diagonal"},
        {360, false, "none"},
    };
    for (auto f : flips) EXPECT_STREQ(flip_method(f.rotation, f.mirror), f.method) << f.rotation;

    struct Limit { uint32_t fps; uint64_t limit; } limits[] = {{30, 8}, {35, 8}, {36, 9}, {60, 15}, {0, 8}};
    for (auto l : limits) EXPECT_EQ(decoder_queue_limit(l.fps), l.limit) << l.fps;

    EXPECT_EQ(presentation_time_ns(1'000'000, 999'999), 0u);
    EXPECT_EQ(presentation_time_ns(1'000'000, 1'033'333), 33'333'000u);
    // Far beyond what fits in nanoseconds: held, never wrapped or "none".
    uint64_t far = presentation_time_ns(0, UINT64_MAX);
    EXPECT_LT(far, GST_CLOCK_TIME_NONE);
    EXPECT_GT(far, presentation_time_ns(0, UINT64_MAX / 2000));

    struct Thumb { uint32_t w, h, th; } thumbs[] = {{1280, 720, 90}, {100, 1000, 640}, {1920, 1, 2}, {0, 1, 160}};
    for (auto t : thumbs) EXPECT_EQ(thumbnail_height(t.w, t.h), t.th) << t.w << "x" << t.h;
}

TEST(VideoTables, TheFlipIsLeftOutOnlyWhenNothingTurns) {
    for (const char* method : {"none", "horizontal-flip", "clockwise", "upper-right-diagonal"}) {
        const std::string d = decoder_description("h264parse", "avdec_h264", method);
        EXPECT_EQ(d.find("videoflip") == std::string::npos, std::string(method) == "none") << d;
        EXPECT_NE(d.find("videoscale add-borders=true ! videoconvert ! appsink name=sink"), std::string::npos) << d;
    }
    EXPECT_NE(decoder_description("h264parse", "avdec_h264", "clockwise").find("video-direction=90r"),
              std::string::npos);
}

// With a look in force every frame is written; the decoder's own buffer is
// written in place and travels on to the output, never copied on the way.
TEST_F(VideoTest, ColourWorkWritesTheDecodedFrameInPlace) {
    Effects effects;
    effects.look = Look::Warm;
    auto out = start_output_pipeline(OutputTarget::null(), 320, 240, 30, nullptr, make_live_effects(effects));
    ASSERT_TRUE(out.ok());
    (*out)->note_frame(std::chrono::steady_clock::now() + 1h);  // no idle pictures
    auto decoder = build_decoder_pipeline(format_of("h264"), output_frame_sinks(*out), false);
    ASSERT_TRUE(decoder.ok()) << decoder.error().to_string();
    SeenMemory decoded, output;
    probe_memory(decoder->pipeline.get(), "appsink", &decoded);
    probe_memory((*out)->pipeline.get(), "fakesink", &output);
    {
        Feeder feeder(*decoder, load_access_units(fixture_for("h264"), "h264"));
        ASSERT_TRUE(wait_until(
            [&] {
                std::lock_guard lock(output.mu);
                return output.blocks.size() >= 10;
            },
            3s));
    }
    std::lock_guard l1(decoded.mu);
    std::lock_guard l2(output.mu);
    const std::set<const GstMemory*> from_decoder(decoded.blocks.begin(), decoded.blocks.end());
    for (const GstMemory* block : output.blocks) EXPECT_TRUE(from_decoder.count(block)) << "a copied frame";
}

TEST_F(VideoTest, UnknownCodecsAreRefusedByName) {
    auto out = start_output_pipeline(OutputTarget::null(), 64, 48, 30, nullptr, nullptr);
    ASSERT_TRUE(out.ok());
    for (const char* codec : {"H264", "h265", "HEVC", "", "h264 ", "vp8"}) {
        auto built =
            build_decoder_pipeline(StreamFormat{codec, 64, 48, 30, 0, false}, output_frame_sinks(*out), false);
        ASSERT_FALSE(built.ok()) << codec;
        EXPECT_EQ(built.error().to_string(), std::string("unsupported codec: ") + codec);
    }
}

TEST_F(VideoTest, FirstPacketStartsTheClockAndStampsFollow) {
    auto out = start_output_pipeline(OutputTarget::null(), 64, 48, 30, nullptr, nullptr);
    ASSERT_TRUE(out.ok());
    auto decoder = build_decoder_pipeline(format_of("h264"), output_frame_sinks(*out), false);
    ASSERT_TRUE(decoder.ok()) << decoder.error().to_string();
    EXPECT_TRUE(decoder->has_level);
    EXPECT_EQ(decoder->queue_limit, 8u);
    EXPECT_EQ(queued_buffers(*decoder), 0u);
    auto units = load_access_units(fixture_for("h264"), "h264");
    ASSERT_TRUE(push_video_packet(*decoder, units[0].bytes, 5'000'000, true).ok());
    EXPECT_EQ(decoder->first_ts, 5'000'000u);
    ASSERT_TRUE(push_video_packet(*decoder, units[1].bytes, 5'033'333, false).ok());
    EXPECT_EQ(decoder->first_ts, 5'000'000u);
}

// The picture as decoded, turned as the phone asks, letterboxed into 640 × 360.
TEST_F(VideoTest, DecodedFramesReachThePreviewTurnedAndLetterboxed) {
    enum Corner { TL, TR, BL, BR };
    struct Case { const char* codec; uint32_t rotation; bool mirror; Corner white; } cases[] = {
        {"h264", 0, false, TL},   {"hevc", 0, false, TL},   {"h264", 0, true, TR},
        {"h264", 90, false, TR},  {"hevc", 90, true, TL},   {"h264", 180, false, BR},
        {"h264", 180, true, BL},  {"h264", 270, false, BL}, {"h264", 270, true, BR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " rotation " + std::to_string(c.rotation) +
                     (c.mirror ? " mirrored" : ""));
        auto slot = std::make_shared<PreviewSlot>();
        auto out = start_output_pipeline(OutputTarget::null(), 640, 360, 30, slot, nullptr);
        ASSERT_TRUE(out.ok());
        auto decoder =
            build_decoder_pipeline(format_of(c.codec, c.rotation, c.mirror), output_frame_sinks(*out), false);
        ASSERT_TRUE(decoder.ok()) << decoder.error().to_string();
        Feeder feeder(*decoder, load_access_units(fixture_for(c.codec), c.codec));

        auto frame = decoded_preview(*slot);
        ASSERT_NE(frame, nullptr) << "no decoded picture reached the preview";
        EXPECT_EQ(frame->bytes.size(), 640u * 360 * 4);
        // Content box: 4:3 (or 3:4 when turned by 90/270) scaled to 360 high.
        bool turned = c.rotation == 90 || c.rotation == 270;
        uint32_t box_w = turned ? 270 : 480;
        uint32_t x0 = (640 - box_w) / 2;
        EXPECT_TRUE(is_black(pixel(*frame, x0 / 2, 180))) << "left border";
        EXPECT_TRUE(is_black(pixel(*frame, 639 - x0 / 2, 180))) << "right border";
        // Sample each corner one tenth into the content box.
        uint32_t dx = box_w / 10, dy = 36;
        std::array<std::pair<uint32_t, uint32_t>, 4> corners = {{{x0 + dx, dy},
                                                                  {x0 + box_w - dx, dy},
                                                                  {x0 + dx, 359 - dy},
                                                                  {x0 + box_w - dx, 359 - dy}}};
        for (int k = 0; k < 4; ++k) {
            Rgba p = pixel(*frame, corners[k].first, corners[k].second);
            if (k == c.white)
                EXPECT_TRUE(is_white(p)) << "corner " << k << " should be white";
            else
                EXPECT_TRUE(is_red(p)) << "corner " << k << " should be red";
        }
        EXPECT_EQ(feeder.failures(), 0);
    }
}

TEST_F(VideoTest, MissingHardwareDecoderFallsBackToSoftware) {
    LogCapture log;
    auto slot = std::make_shared<PreviewSlot>();
    auto out = start_output_pipeline(OutputTarget::null(), 640, 360, 30, slot, nullptr);
    ASSERT_TRUE(out.ok());
    auto decoder = build_decoder_pipeline(format_of("hevc"), output_frame_sinks(*out), true);
    ASSERT_TRUE(decoder.ok()) << decoder.error().to_string();
    EXPECT_EQ(log.count("vah265dec not available, falling back to avdec_h265"), 1u);
    EXPECT_EQ(log.count("decoding hevc 320x240 @ 30 fps with avdec_h265"), 1u);
    Feeder feeder(*decoder, load_access_units(fixture_for("hevc"), "hevc"));
    EXPECT_NE(decoded_preview(*slot), nullptr);
}

TEST_F(VideoTest, SnapshotTakesExactlyOneFrameAtOutputSize) {
    auto slot = std::make_shared<PreviewSlot>();
    auto out = start_output_pipeline(OutputTarget::null(), 640, 360, 30, slot, nullptr);
    ASSERT_TRUE(out.ok());
    auto decoder = build_decoder_pipeline(format_of("h264"), output_frame_sinks(*out), false);
    ASSERT_TRUE(decoder.ok());
    slot->snapshot_wanted = true;
    Feeder feeder(*decoder, load_access_units(fixture_for("h264"), "h264"));
    ASSERT_TRUE(wait_until([&] { return slot->has_snapshot(); }, 3s));
    EXPECT_FALSE(slot->snapshot_wanted);
    auto snap = slot->take_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->width, 640u);
    EXPECT_EQ(snap->height, 360u);
    ASSERT_EQ(snap->bytes.size(), 640u * 360 * 2);
    // YUY2: left border black, red content in the middle (V well above neutral).
    EXPECT_EQ(snap->bytes[0], 16);
    size_t mid = (260 * 640 + 320) * 2;
    EXPECT_GT(snap->bytes[mid + 3], 170);
    // The request is served once: nothing new arrives without a new request.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(slot->take_snapshot().has_value());
}

TEST_F(VideoTest, RefusedPushesAndBusErrorsAreReported) {
    auto out = start_output_pipeline(OutputTarget::null(), 64, 48, 30, nullptr, nullptr);
    ASSERT_TRUE(out.ok());
    auto units = load_access_units(fixture_for("h264"), "h264");

    auto decoder = build_decoder_pipeline(format_of("h264"), output_frame_sinks(*out), false);
    ASSERT_TRUE(decoder.ok());
    GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "broken slice");
    gst_element_post_message(decoder->pipeline.get(), gst_message_new_error(nullptr, e, nullptr));
    g_error_free(e);
    auto with_error = push_video_packet(*decoder, units[0].bytes, 0, true);
    ASSERT_FALSE(with_error.ok());
    EXPECT_EQ(with_error.error().to_string(), "broken slice");

    gst_element_set_state(decoder->pipeline.get(), GST_STATE_NULL);
    auto refused = push_video_packet(*decoder, units[0].bytes, 33333, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "decoder rejected frame: Flushing");
}

TEST_F(VideoTest, DecoderKeepsItsOutputPipelineAliveUntilReleased) {
    auto started = start_output_pipeline(OutputTarget::null(), 64, 48, 30, nullptr, nullptr);
    ASSERT_TRUE(started.ok());
    std::shared_ptr<OutputPipeline> out = std::move(started).value();
    std::weak_ptr<OutputPipeline> weak = out;
    auto decoder = std::make_unique<VideoDecoder>(
        std::move(build_decoder_pipeline(format_of("h264"), output_frame_sinks(out), false)).value());
    out.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(weak.expired());
    decoder.reset();
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 1s));
}

// The video rules with a real decoder: packets pushed far faster than the
// decoder can go make the path throw the backlog away and ask for a key frame
// rather than let the delay grow; decoding then goes on from the next key frame.
TEST_F(VideoTest, FloodOfPacketsSkipsAheadAndDecodingResumes) {
    LogCapture log;
    auto slot = std::make_shared<PreviewSlot>();
    auto out = start_output_pipeline(OutputTarget::null(), 1280, 720, 30, slot, nullptr);
    ASSERT_TRUE(out.ok());
    CountingSession session;
    int& key_requests = session.key_requests;
    int& skips = session.skips;
    std::atomic<uint64_t>& dropped = session.dropped;
    VideoPath path(gst_decoder_factory(*out, false), nullptr, session);
    ASSERT_TRUE(path.on_stream_format(format_of("h264")).ok());

    auto units = load_access_units(fixture_for("h264"), "h264");
    auto packet = [&](size_t i) {
        const AccessUnit& u = units[i % units.size()];
        return video_payload(u.bytes, u.key, i * 33333);
    };
    size_t i = 0;
    for (; i < 3000 && skips == 0; ++i) ASSERT_TRUE(path.on_video_packet(packet(i)).ok());
    ASSERT_GE(skips, 1) << "the queue never grew past its limit";
    EXPECT_EQ(key_requests, skips);
    EXPECT_GE(dropped.load(), 65u);
    EXPECT_EQ(log.count("skipping ahead"), size_t(skips));
    EXPECT_TRUE(path.awaiting_key_frame());

    // At the camera's pace the new decoder shows the picture again from the
    // next key frame on.
    bool decoding = wait_until(
        [&] {
            EXPECT_TRUE(path.on_video_packet(packet(i++)).ok());
            std::this_thread::sleep_for(30ms);
            auto p = slot->latest_preview();
            return !path.awaiting_key_frame() && p && is_red(pixel(*p, 320, 200));
        },
        5s);
    EXPECT_TRUE(decoding);
}

// A phone that sends valid parameter sets and then undecodable 16 MiB key
// frames at the pace the decoder takes them: its queue stays short, but the
// decoder holds every frame it could not decode. What is pushed and not yet
// decoded is bounded in bytes as well, and the picture comes back once the
// phone sends a real stream again.
TEST_F(VideoTest, UndecodableKeyFramesCostBoundedMemory) {
    LogCapture log;
    auto slot = std::make_shared<PreviewSlot>();
    auto out = start_output_pipeline(OutputTarget::null(), 1280, 720, 30, slot, nullptr);
    ASSERT_TRUE(out.ok());
    CountingSession session;
    VideoPath path(gst_decoder_factory(*out, false), nullptr, session);
    ASSERT_TRUE(path.on_stream_format(format_of("h264")).ok());

    std::vector<uint8_t> packet =
        video_payload(corrupt_key_frame(fixture_for("h264"), (16u << 20) - 9), true, 0);
    ASSERT_TRUE(reset_peak_rss());
    const uint64_t before = peak_rss_bytes();
    uint64_t ts = 0;
    for (int i = 0; i < 40; ++i, ts += 500000) {
        for (int k = 0; k < 8; ++k) packet[1 + k] = uint8_t(ts >> (56 - 8 * k));
        ASSERT_TRUE(path.on_video_packet(packet).ok());
        std::this_thread::sleep_for(100ms);
    }
    const uint64_t grown = peak_rss_bytes() - before;
    std::printf("40 undecodable 16 MiB key frames: peak memory +%llu MiB, %d skip-aheads\n",
                static_cast<unsigned long long>(grown >> 20), session.skips);
    EXPECT_LT(grown, 200u << 20);
    EXPECT_GE(session.skips, 1);
    EXPECT_EQ(session.key_requests, session.skips);

    auto units = load_access_units(fixture_for("h264"), "h264");
    size_t i = 0;
    bool decoding = wait_until(
        [&] {
            const AccessUnit& u = units[i++ % units.size()];
            ts += 33333;
            EXPECT_TRUE(path.on_video_packet(video_payload(u.bytes, u.key, ts)).ok());
            std::this_thread::sleep_for(30ms);
            auto p = slot->latest_preview();
            return !path.awaiting_key_frame() && p && is_red(pixel(*p, 320, 200));
        },
        10s);
    EXPECT_TRUE(decoding);
}

// Colour work happens after the looks thumbnail (which shows the picture as
// decoded) and before the snapshot and the outputs.
TEST_F(VideoTest, LookAppliesToOutputsButNotToTheThumbnail) {
    auto slot = std::make_shared<PreviewSlot>();
    Effects effects;
    effects.look = Look::BlackWhite;
    auto out = start_output_pipeline(OutputTarget::null(), 640, 360, 30, slot, make_live_effects(effects));
    ASSERT_TRUE(out.ok());
    auto decoder = build_decoder_pipeline(format_of("h264"), output_frame_sinks(*out), false);
    ASSERT_TRUE(decoder.ok());
    slot->snapshot_wanted = true;
    Feeder feeder(*decoder, load_access_units(fixture_for("h264"), "h264"));

    // The preview is grey where the picture was red, and lighter than the border.
    std::shared_ptr<const PreviewFrame> grey;
    ASSERT_TRUE(wait_until(
        [&] {
            auto p = slot->latest_preview();
            if (!p || p->width != 640) return false;
            Rgba c = pixel(*p, 320, 260);
            if (c[0] > 40 && std::abs(c[0] - c[1]) <= 6 && std::abs(c[1] - c[2]) <= 6) grey = p;
            return grey != nullptr;
        },
        3s));
    auto snap = slot->take_snapshot();
    ASSERT_TRUE(snap);
    for (size_t i = 0; i + 3 < snap->bytes.size(); i += 4) {
        ASSERT_EQ(snap->bytes[i + 1], 128) << "U at " << i;
        ASSERT_EQ(snap->bytes[i + 3], 128) << "V at " << i;
    }

    auto thumb = slot->latest_thumbnail();
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(thumb->width, 160u);
    EXPECT_EQ(thumb->height, 90u);
    ASSERT_EQ(thumb->bytes.size(), 160u * 90 * 2);
    size_t mid = (60 * 160 + 80) * 2;  // red in the middle: V well above neutral
    EXPECT_GT(thumb->bytes[mid + 3], 170);

    // At 30 frames a second a thumbnail comes every 200 ms at most.
    uint64_t seq0 = slot->latest_thumbnail()->seq;
    std::this_thread::sleep_for(1s);
    uint64_t thumbs = slot->latest_thumbnail()->seq - seq0;
    EXPECT_GE(thumbs, 3u);
    EXPECT_LE(thumbs, 5u);
}

// A decoded frame of the wrong size passes on untouched; the mismatch is
// logged once per set of sinks.
TEST_F(VideoTest, WrongSizedFrameSkipsEffectsButStillReachesTheOutput) {
    LogCapture log;
    auto slot = std::make_shared<PreviewSlot>();
    Effects effects;
    effects.look = Look::BlackWhite;
    auto started = start_output_pipeline(OutputTarget::null(), 64, 48, 30, slot, make_live_effects(effects));
    ASSERT_TRUE(started.ok());
    auto out = std::move(started).value();

    auto pipeline = parse_pipeline("appsrc name=src format=time ! appsink name=sink sync=false");
    ASSERT_TRUE(pipeline.ok());
    auto src = find_appsrc(pipeline->get());
    ASSERT_TRUE(src.ok());
    ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline->get()), "sink"));
    ASSERT_TRUE(start_pipeline(pipeline->get(), "test").ok());

    auto sinks = output_frame_sinks(out);
    std::vector<uint8_t> small = {81, 90, 81, 240, 81, 90, 81, 240};  // red, 4 pixels
    for (int round = 0; round < 2; ++round) {
        out->note_frame(std::chrono::steady_clock::now() - 10s);
        slot->snapshot_wanted = true;
        GstBuffer* b = gst_buffer_new_allocate(nullptr, small.size(), nullptr);
        gst_buffer_fill(b, 0, small.data(), small.size());
        b = sinks->edit(b);  // as on its way into the decoder's sink
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src->get()), b), GST_FLOW_OK);
        EXPECT_EQ(take_frame(GST_APP_SINK(sink.get()), *sinks), GST_FLOW_OK);
        auto snap = slot->take_snapshot();
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->bytes, small);  // no colour work on it
        EXPECT_LT(std::chrono::steady_clock::now() - out->last_frame(), 1s);
    }
    EXPECT_EQ(log.count("frame is 8 bytes, expected 6144; skipping effects"), 1u);
    stop_pipeline(pipeline->get());
}

// Background blur runs on decoded frames: with nobody in the picture the
// whole frame is background, so the sharp edge of the white block softens.
TEST_F(VideoTest, BackgroundBlurSoftensTheDecodedPicture) {
    auto slot = std::make_shared<PreviewSlot>();
    Effects effects;
    effects.background = Background::Blur{1.0f};
    auto out = start_output_pipeline(OutputTarget::null(), 640, 360, 30, slot, make_live_effects(effects));
    ASSERT_TRUE(out.ok());
    auto decoder = build_decoder_pipeline(format_of("h264"), output_frame_sinks(*out), false);
    ASSERT_TRUE(decoder.ok());
    Feeder feeder(*decoder, load_access_units(fixture_for("h264"), "h264"));
    // Just inside the block's right edge (the block spans x 80..200, y 0..90).
    auto softened = [&] {
        auto p = slot->latest_preview();
        if (!p || p->width != 640 || !is_red(pixel(*p, 320, 260))) return false;
        Rgba c = pixel(*p, 196, 30);
        return !is_white(c) && c[0] > 150 && c[1] > 60;  // pink: white mixed with red
    };
    EXPECT_TRUE(wait_until(softened, 8s));
}
