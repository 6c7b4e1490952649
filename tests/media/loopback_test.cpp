// Output pipeline, preview slot, keeper thread and loopback device handling,
// with real GStreamer pipelines. The loopback driver cannot be loaded here:
// its device is played by a file, its sysfs folder by a private folder and
// its controls by a recording setter.
#include "media/keeper.h"
#include "media/loopback.h"
#include "media/output_pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helpers/log_capture.h"
#include "helpers/peak_memory.h"
#include "helpers/media_helpers.h"
#include "base/logging.h"

using namespace glimmerframe;
using namespace glimmerframe::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Base of the tests that need GStreamer. The setup is static and runs once per suite, before the
// first test creates an element; suites derived from it run it again, which gst_init allows.
class LoopbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        logging::set_filter(logging::parse_log_filter("debug"));
    }
};

// A YUY2 frame of one colour.
BufferPtr solid_frame(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
    // YUY2 takes two bytes per pixel, so 320 x 240 gives 153600 bytes. The size is widened before
    // multiplying so that large pictures do not overflow 32 bits.
    std::vector<uint8_t> bytes(size_t(w) * h * 2);
    // Writes whole groups of four only; the condition keeps the last write inside the buffer when
    // the size is no multiple of 4.
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        bytes[i] = y;
        bytes[i + 1] = u;
        bytes[i + 2] = y;
        bytes[i + 3] = v;
    }
    GstBuffer* b = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    // The bytes are copied into the buffer, so the local vector may go away. The returned pointer
    // takes over the only reference.
    gst_buffer_fill(b, 0, bytes.data(), bytes.size());
    return BufferPtr(b);
}

// RGBA pixel of a preview frame.
std::array<uint8_t, 4> pixel(const PreviewFrame& f, uint32_t x, uint32_t y) {
    // Four bytes per pixel, row by row: pixel (320, 240) of a 640 wide frame starts at byte
    // 615680. The caller must stay inside the picture.
    size_t i = (size_t(y) * f.width + x) * 4;
    return {f.bytes[i], f.bytes[i + 1], f.bytes[i + 2], f.bytes[i + 3]};
}

// Pixels of an RGBA frame that are near white (text of the idle pictures).
size_t bright_pixels(const PreviewFrame& f) {
    // All three channels must pass 200, so a saturated red picture counts as having no text.
    size_t n = 0;
    for (size_t i = 0; i + 3 < f.bytes.size(); i += 4)
        if (f.bytes[i] > 200 && f.bytes[i + 1] > 200 && f.bytes[i + 2] > 200) ++n;
    return n;
}

// The limits are loose on purpose, because scaling and colour conversion may move a channel by a
// few steps.
bool is_red(const std::array<uint8_t, 4>& p) { return p[0] > 150 && p[1] < 100 && p[2] < 100; }
bool is_black(const std::array<uint8_t, 4>& p) { return p[0] < 20 && p[1] < 20 && p[2] < 20; }

// Noting a frame and pushing one are separate calls. This one tells the output that real video is
// arriving now, which holds back the idle picture.
void mark_real_frame(OutputPipeline& out) { out.note_frame(std::chrono::steady_clock::now()); }

}  // namespace

// The preview is 640 wide and its height follows the shape, rounded down to an even number: 1080 x
// 1920 gives 1137.8, so 1136. A zero width counts as 1 and a zero height still gives 2.
TEST(LoopbackSizes, PreviewHeightFontAndCaps) {
    struct Case { uint32_t w, h, preview; } cases[] = {
        {1920, 1080, 360}, {1080, 1920, 1136}, {1, 1, 640}, {1280, 0, 2}, {0, 3, 1920}, {1280, 720, 360},
    };
    for (auto c : cases) EXPECT_EQ(preview_height(c.w, c.h), c.preview) << c.w << "x" << c.h;

    // The font is a sixteenth of the height, rounded down, with 12 as the smallest: 208 gives 13,
    // while 207 gives 12.9 and so 12.
    struct Font { uint32_t h, px; } fonts[] = {{720, 45}, {208, 13}, {207, 12}, {0, 12}, {1080, 67}};
    for (auto f : fonts) EXPECT_EQ(idle_font_px(f.h), f.px) << f.h;

    EXPECT_EQ(yuy2_caps_text(1280, 720, 30),
              "video/x-raw,format=YUY2,width=1280,height=720,pixel-aspect-ratio=1/1,framerate=30/1");
    EXPECT_EQ(yuy2_caps_text(1280, 720, std::nullopt),
              "video/x-raw,format=YUY2,width=1280,height=720,pixel-aspect-ratio=1/1");

    // The argument counts pixel pairs, not pixels: 2 pairs make 8 bytes.
    EXPECT_EQ(black_yuy2_frame(2), (std::vector<uint8_t>{16, 128, 16, 128, 16, 128, 16, 128}));
    EXPECT_TRUE(black_yuy2_frame(0).empty());
}

TEST(LoopbackSizes, DeviceFormatText) {
    using Size = std::optional<std::pair<uint32_t, uint32_t>>;
    // Blanks around the whole text are dropped but not those inside it, and each number may carry
    // one plus sign. The rate is optional and ignored. 4294967296 is one more than 32 bits hold
    // and is refused instead of wrapping to 0.
    struct Case { const char* text; Size size; } cases[] = {
        {"YUYV:1280x720@30", std::make_pair(1280u, 720u)},
        {"  YUYV:1280x720@30/1\n", std::make_pair(1280u, 720u)},
        {"YUYV:+1280x+720@30", std::make_pair(1280u, 720u)},
        {"YUYV:640x480", std::make_pair(640u, 480u)},
        {"YUYV:a:1x2@3", std::nullopt},  // size part is "a:1x2"
        {"", std::nullopt},
        {"YUYV", std::nullopt},
        {"YUYV:1280@30", std::nullopt},
        {"YUYV:1280x@30", std::nullopt},
        {"YUYV:++1280x720@30", std::nullopt},
        {"YUYV:-1x720@30", std::nullopt},
        {"YUYV:4294967296x720@30", std::nullopt},
        {"YUYV: 1280x720@30", std::nullopt},
    };
    for (auto c : cases) EXPECT_EQ(parse_device_format(c.text), c.size) << "'" << c.text << "'";
}

TEST(LoopbackDevice, ControlErrorsComeFromTheDevice) {
    // Opening the path already fails here, so the error number is that of the open.
    auto missing = set_v4l2_control("/nonexistent/video99", kKeepFormatControl, 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().errnum(), ENOENT);

    // A file that is no video device refuses the request itself.
    fs::path file = fs::temp_directory_path() / ("gf-not-a-device-" + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so the file exists complete before
    // it is used.
    std::ofstream(file) << "x";
    // This time the open succeeds and the control request fails, which shows that the second
    // step's error number is passed on too.
    auto refused = set_v4l2_control(file, kTimeoutControl, 1500);
    // Removed before the checks, because a failing ASSERT would return and leave the file behind.
    fs::remove(file);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().errnum(), ENOTTY);
}

// Each call takes messages off the bus up to and including the first error. The end-of-stream
// message is swallowed on the way, and the second error waits for the next call.
TEST_F(LoopbackTest, FirstBusErrorSkipsOtherMessagesAndLeavesLaterOnes) {
    GstElement* bin = gst_pipeline_new("p");
    BusPtr bus(gst_element_get_bus(bin));
    auto post_error = [&](const char* text, const char* debug) {
        GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
        // The message makes its own copy of the error, so the error is freed here, while the bus
        // takes over the message.
        gst_bus_post(bus.get(), gst_message_new_error(GST_OBJECT(bin), e, debug));
        g_error_free(e);
    };
    EXPECT_EQ(first_bus_error(bus.get()), std::nullopt);
    gst_bus_post(bus.get(), gst_message_new_eos(GST_OBJECT(bin)));
    post_error("first", "where it broke");
    post_error("second", nullptr);
    // Debug text is added in brackets when there is some; the second error has none and comes back
    // bare.
    EXPECT_EQ(first_bus_error(bus.get()), "first (where it broke)");
    EXPECT_EQ(first_bus_error(bus.get()), "second");
    EXPECT_EQ(first_bus_error(bus.get()), std::nullopt);
    gst_object_unref(bin);
}

TEST_F(LoopbackTest, IdleScreensAreRenderedTextOnBlack) {
    auto idle = render_idle_screen(640, 360, kIdleText);
    auto off = render_idle_screen(640, 360, kCameraOffText);
    ASSERT_TRUE(idle.ok()) << idle.error().to_string();
    ASSERT_TRUE(off.ok()) << off.error().to_string();
    for (GstBuffer* b : {idle->get(), off->get()}) {
        EXPECT_EQ(gst_buffer_get_size(b), 640u * 360 * 2);
        // The picture is reused as often as needed, so it must not carry a time of its own.
        EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(b));
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_READ));
        // Corner black in studio levels; bright text somewhere in the middle rows.
        EXPECT_EQ(map.data[0], 16);
        EXPECT_EQ(map.data[1], 128);
        size_t bright = 0;
        // A row is 640 * 2 = 1280 bytes and luma sits at the even offsets, hence the step of 2.
        // The middle third, rows 120 to 239, must hold the text.
        for (size_t row = 120; row < 240; ++row)
            for (size_t i = row * 1280; i < (row + 1) * 1280; i += 2) bright += map.data[i] > 200;
        EXPECT_GT(bright, 500u);
        gst_buffer_unmap(b, &map);
    }
    // The two texts give different pictures.
    std::vector<uint8_t> a(640 * 360 * 2), b(640 * 360 * 2);
    gst_buffer_extract(idle->get(), 0, a.data(), a.size());
    gst_buffer_extract(off->get(), 0, b.data(), b.size());
    // Both pictures pass the checks above with any bright text, so only this comparison shows that
    // the text argument matters.
    EXPECT_NE(a, b);
}

TEST_F(LoopbackTest, NullTargetFeedsPreviewWithIdlePictureThenFramesThenIdleAgain) {
    auto slot = std::make_shared<PreviewSlot>();
    // The null target runs the pipeline without a camera device, so the preview can be tested
    // alone. 320 x 240 is scaled up to a 640 x 480 preview.
    auto started = start_output_pipeline(OutputTarget::null(), 320, 240, 30, slot, nullptr);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    auto out = *started;
    EXPECT_EQ(out->camera().sink, nullptr);

    // The idle picture comes at once (last_frame starts half a second back).
    ASSERT_TRUE(wait_until([&] { return slot->latest_preview() != nullptr; }, 700ms));
    auto first = slot->latest_preview();
    EXPECT_EQ(first->seq, 0u);
    EXPECT_EQ(first->width, 640u);
    EXPECT_EQ(first->height, 480u);
    EXPECT_EQ(first->bytes.size(), 640u * 480 * 4);
    EXPECT_TRUE(is_black(pixel(*first, 0, 0)));
    EXPECT_GT(bright_pixels(*first), 500u);
    // A second preview without any pushed frame shows that the idle picture is repeated, not sent
    // once.
    ASSERT_TRUE(wait_until([&] { return slot->latest_preview()->seq >= 1; }, 700ms));
    EXPECT_EQ(slot->latest_thumbnail(), nullptr);  // the thumbnail field counts separately

    // Real frames every 100 ms keep the idle picture away, at most 20 previews a second.
    auto shows_red = [&] {
        auto p = slot->latest_preview();
        return p && is_red(pixel(*p, 320, 240));
    };
    // Shared between two threads, so it is atomic. The pusher runs beside the checks because a
    // pause in the frames would bring the idle picture back.
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        while (!stop) {
            mark_real_frame(*out);
            push_output_frame(*out, solid_frame(320, 240, 81, 90, 240));
            std::this_thread::sleep_for(100ms);
        }
    });
    EXPECT_TRUE(wait_until(shows_red, 1s));
    // Counting starts once red is visible, so the idle pictures before it do not enter the rate.
    uint64_t seq_before = slot->latest_preview()->seq;
    bool idle_seen = false;
    auto until = std::chrono::steady_clock::now() + 1200ms;
    while (std::chrono::steady_clock::now() < until) {
        // Looks every 20 ms for any preview that is not red; a single idle picture between the
        // real frames is a failure.
        if (!shows_red()) idle_seen = true;
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    // The thread uses the local pipeline by reference, so it has to end before the test goes on to
    // watch the idle picture return.
    pusher.join();
    EXPECT_FALSE(idle_seen);
    uint64_t previews = slot->latest_preview()->seq - seq_before;
    // About 12 frames are pushed in 1.2 s at one per 100 ms; half of that is enough, to allow for
    // a busy machine.
    EXPECT_GE(previews, 6u);
    EXPECT_LE(previews, 26u);  // 1.2 s at no more than 20 a second

    // After the frames stop, the idle picture is back within 0.7 s.
    auto stopped = std::chrono::steady_clock::now();
    // Waits longer than the limit checked next, so a slightly late idle picture fails with its
    // measured time.
    ASSERT_TRUE(wait_until([&] { return !shows_red(); }, 1s));
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, 700ms);
    // Not red could also mean plain black; the bright text proves that it is the idle picture.
    EXPECT_GT(bright_pixels(*slot->latest_preview()), 500u);
}

TEST_F(LoopbackTest, PreviewRateIsCappedAtTwentyWhateverTheInputRate) {
    auto slot = std::make_shared<PreviewSlot>();
    auto out = start_output_pipeline(OutputTarget::null(), 320, 240, 60, slot, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_TRUE(wait_until([&] { return slot->latest_preview() != nullptr; }, 700ms));
    // 60 frames a second for 2.5 s; previews are counted over the last 2 s.
    uint64_t start_seq = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point counted_from;
    for (int i = 0; i < 150; ++i) {
        // The first 30 frames, half a second, are left out so that starting up does not distort
        // the rate.
        if (i == 30) {
            start_seq = slot->latest_preview()->seq;
            counted_from = std::chrono::steady_clock::now();
        }
        mark_real_frame(**out);
        push_output_frame(**out, solid_frame(320, 240, 81, 90, 240));
        // Sleeps until a time counted from the start, not for a fixed span, so delays in one round
        // do not add up. The last frame is due at 2.5 s.
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * (i + 1)));
    }
    // Divides by the time that really passed, because a loaded machine may take longer than the
    // planned 2 s.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - counted_from).count();
    double rate = (slot->latest_preview()->seq - start_seq) / seconds;
    EXPECT_GE(rate, 5.0);  // loose: a loaded machine may lose some
    EXPECT_LE(rate, 21.0);
}

// Two failures are handled differently: releasing a format kept earlier is only logged, while
// failing to open the device ends the start with an error.
TEST_F(LoopbackTest, MissingDeviceFailsToStartTheVirtualCamera) {
    LogCapture log;
    auto out = start_output_pipeline(OutputTarget::v4l2("/dev/video-gf-missing"), 320, 240, 30,
                                     std::make_shared<PreviewSlot>(), nullptr);
    ASSERT_FALSE(out.ok());
    // The front of the chain is the outermost context, which tells the user what was being
    // attempted.
    EXPECT_EQ(out.error().chain().front(), "starting the virtual camera");
    EXPECT_EQ(log.count("could not release the kept format of /dev/video-gf-missing: "), 1u);

    // An empty path must fail with the same context when the sink is started directly.
    auto empty = start_loopback_sink(OutputTarget::v4l2(""), 320, 240, 30);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().chain().front(), "starting the virtual camera");
}

TEST_F(LoopbackTest, OutputErrorsOnTheBusAreReported) {
    LogCapture log;
    auto out = start_output_pipeline(OutputTarget::null(), 160, 120, 30, nullptr, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "sink went away");
    // Posting hands the message over to GStreamer. The test never reads the bus itself, so the log
    // line can only come from the running output.
    gst_element_post_message((*out)->pipeline.get(), gst_message_new_error(nullptr, e, nullptr));
    g_error_free(e);
    EXPECT_TRUE(wait_until([&] { return log.count("output error: sink went away") == 1; }, 1s));
}

// The keeper's device handling against a fake device.
class KeeperDeviceTest : public LoopbackTest {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("gf-keeper-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // Only the folder is made. The format file is absent until a test writes it, as for a
        // device that has no format yet.
        fs::create_directories(dir / "sys" / "video10");
        device = (dir / "video10").string();
        auto h = std::make_shared<LoopbackDeviceHooks>();
        h->sysfs_root = (dir / "sys").string();
        // filesink names its target in the property location, so both hooks have to be changed
        // together.
        h->sink_factory = "filesink";
        h->device_property = "location";
        // The keeper may outlive the test by a round: it shares only `controls`.
        h->set_control = [c = controls](const std::string& dev, uint32_t id, int32_t value) -> Status {
            std::lock_guard lock(c->mu);
            // Recorded before the failure check, so a refused request shows up in the call list as
            // well.
            c->calls.push_back({dev, id, value});
            if (c->fail_id == id) return Error::io(EINVAL);
            return {};
        };
        hooks = h;
    }
    void TearDown() override { fs::remove_all(dir); }

    void write_format(const std::string& text) {
        // Replaces the whole text each time; the stream closes at the end of the statement, so the
        // keeper can read it from then on.
        std::ofstream(dir / "sys" / "video10" / "format") << text;
    }
    std::vector<std::tuple<std::string, uint32_t, int32_t>> calls_so_far() {
        // The keeper's thread may append at any moment, so a copy is taken under the lock.
        std::lock_guard lock(controls->mu);
        return controls->calls;
    }

    fs::path dir;
    std::string device;
    std::shared_ptr<const LoopbackDeviceHooks> hooks;
    // Kept apart from the fixture because the setter holds its own reference and may still be
    // called after the fixture is gone.
    struct Controls {
        std::mutex mu;
        std::vector<std::tuple<std::string, uint32_t, int32_t>> calls;
        // The setter refuses the control with this id. It is atomic because tests set it without
        // taking the lock.
        std::atomic<uint32_t> fail_id{0};
    };
    // Created with the fixture, before SetUp copies the pointer into the setter.
    std::shared_ptr<Controls> controls = std::make_shared<Controls>();
};

// A sink that fails mid-stream (every write to /dev/full fails) holds no
// frames: its source drops the oldest, and the failure is reported once.
TEST_F(KeeperDeviceTest, FailedSinkHoldsNoFrames) {
    LogCapture log;
    auto out = start_output_pipeline(OutputTarget::v4l2("/dev/full"), 640, 480, 30, nullptr, nullptr, hooks);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    // Memory used by earlier tests must not count, so the peak is reset just before the frames are
    // pushed.
    ASSERT_TRUE(glimmerframe::testing::reset_peak_rss());
    const std::uint64_t before = glimmerframe::testing::peak_rss_bytes();
    const gsize size = 640 * 480 * 2;
    for (int i = 0; i < 300; ++i) {
        GstBuffer* frame = gst_buffer_new_allocate(nullptr, size, nullptr);
        // Untouched pages would not show up in the peak, and the test would pass even if the
        // frames were kept.
        gst_buffer_memset(frame, 0, static_cast<guint8>(i), size);  // touched, so it counts as resident
        push_output_frame(**out, BufferPtr(frame));
    }
    // One frame is 614400 bytes, so the limit leaves room for about 100 of the 300.
    EXPECT_LT(glimmerframe::testing::peak_rss_bytes() - before, 60u << 20);  // 300 frames are 184 MB
    EXPECT_TRUE(wait_until([&] { return log.count("output error: ") >= 1; }, 5s));
    // Checked after the wait: many frames follow the failed write, yet they must not add further
    // reports.
    EXPECT_EQ(log.count("output error: "), 1u);
}

// The keeper polls the device's format and acts only once it equals the output size. Until then
// the single request is the release made at the start.
TEST_F(KeeperDeviceTest, TimeoutPictureIsStoredOnceTheDeviceTakesTheOutputSize) {
    LogCapture log;
    auto out = start_output_pipeline(OutputTarget::v4l2(device), 320, 240, 30, nullptr, nullptr, hooks);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    using Call = std::tuple<std::string, uint32_t, int32_t>;
    EXPECT_EQ(calls_so_far(), (std::vector<Call>{{device, kKeepFormatControl, 0}}));

    // No format file, an empty one, then another size: the keeper waits.
    std::this_thread::sleep_for(500ms);
    // An empty file, like an absent one, means no size yet and must not be taken for an error.
    write_format("");
    std::this_thread::sleep_for(450ms);
    write_format("YUYV:640x480@30\n");
    std::this_thread::sleep_for(450ms);
    EXPECT_EQ(calls_so_far().size(), 1u);
    // The device name is still set, which means the timeout picture is still to be stored.
    EXPECT_EQ((*out)->camera().device, device);

    write_format("YUYV:+320x240@30\n");
    ASSERT_TRUE(wait_until([&] { return log.count(device + " stays a camera while the app is off") == 1; },
                           5s));
    // The order is part of the contract: the format is kept first, then the picture input is
    // opened, and the timeout of 1500 is set last.
    EXPECT_EQ(calls_so_far(), (std::vector<Call>{{device, kKeepFormatControl, 0},
                                                 {device, kKeepFormatControl, 1},
                                                 {device, kTimeoutImageIoControl, 1},
                                                 {device, kTimeoutControl, 1500}}));
    // Clearing the name marks the work as done, so later rounds pass this sink by.
    EXPECT_EQ((*out)->camera().device, std::nullopt);
    // Never repeated for this sink.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls_so_far().size(), 4u);
    EXPECT_EQ(log.count("could not keep"), 0u);
}

TEST_F(KeeperDeviceTest, DeviceWithoutLoopbackControlsIsReportedOnceAndIdleGoesOn) {
    LogCapture log;
    // Set before the start, so the release fails as well; the output must come up all the same.
    controls->fail_id = kKeepFormatControl;
    write_format("YUYV:320x240@30");
    auto slot = std::make_shared<PreviewSlot>();
    auto out = start_output_pipeline(OutputTarget::v4l2(device), 320, 240, 30, slot, nullptr, hooks);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_TRUE(wait_until([&] { return log.count("could not keep") == 1; }, 2s));
    ASSERT_TRUE(wait_until([&] { return slot->latest_preview() != nullptr; }, 700ms));
    EXPECT_EQ(log.count("could not keep " + device + " listed as a camera: keep_format: "), 1u);
    uint64_t seq = slot->latest_preview()->seq;
    std::this_thread::sleep_for(600ms);
    // Two more idle pictures within 600 ms show that the refused control did not stop the keeper's
    // other work.
    EXPECT_GE(slot->latest_preview()->seq, seq + 2);
    EXPECT_EQ(log.count("could not keep"), 1u);
    // After keep_format is refused the two timeout controls are not tried, and later rounds do not
    // try again.
    EXPECT_EQ(calls_so_far().size(), 2u);  // release at start, one failed attempt
}

// The matching format is written only after the camera was stopped, so a keeper that still looked
// at the device would add calls to the one from the start.
TEST_F(KeeperDeviceTest, RemovedSinkIsLeftAloneWhilePreviewGoesOn) {
    auto slot = std::make_shared<PreviewSlot>();
    auto out = start_output_pipeline(OutputTarget::v4l2(device), 320, 240, 30, slot, nullptr, hooks);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    (*out)->stop_virtual_camera();
    write_format("YUYV:320x240@30");
    ASSERT_TRUE(wait_until([&] { return slot->latest_preview() != nullptr; }, 700ms));
    uint64_t seq = slot->latest_preview()->seq;
    std::this_thread::sleep_for(600ms);
    EXPECT_GE(slot->latest_preview()->seq, seq + 2);
    EXPECT_EQ(calls_so_far().size(), 1u);
}

TEST_F(KeeperDeviceTest, KeeperEndsWithItsOutputPipeline) {
    auto started = start_output_pipeline(OutputTarget::v4l2(device), 320, 240, 30, nullptr, nullptr, hooks);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // Moves the pointer out of the result; a copy would leave a second owner in it, and the
    // pipeline would outlive the reset below.
    auto out = std::move(started).value();
    std::weak_ptr<OutputPipeline> weak = out;
    out.reset();
    // The keeper holds only a weak reference between rounds.
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }, 1s));
    // Offers the format that would normally trigger the controls. The count staying at 1 shows
    // that no keeper is left to react to it.
    write_format("YUYV:320x240@30");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls_so_far().size(), 1u);
}
