// The background processor with a stand-in segmenter and clock: the frame
// thread's hand-over to the model and picture threads, their lifetimes, the
// stale-mask rule and the picture life cycle.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/background/builtin.h"
#include "media/background/composite.h"
#include "media/background/picture_frame.h"
#include "media/background/processor.h"
#include "media/effects.h"
#include "helpers/log_capture.h"
#include "helpers/media_helpers.h"
#include "helpers/picture_files.h"
#include "helpers/pixel_fixtures.h"
#include "media/picture.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::wait_until;

// A YUY2 frame takes two bytes per pixel, so a full frame here is 64 x 36 x 2 = 4608 bytes. The
// width is even because two neighbouring pixels share one pair of chroma bytes.
constexpr std::uint64_t W = 64, H = 36;

// What the stand-in model does, shared by the test and the model threads.
struct FakeModel {
    // Guards the plain fields below once a model thread may be running. A test may set a field
    // without it only before the first frame, as the load-failure test does with fail_load.
    std::mutex m;
    std::condition_variable cv;
    int loads = 0;
    bool fail_load = false;
    bool fail_frames = false;
    bool gate_open = true;  // segment() waits while closed
    std::uint8_t fill = 0;
    // With the gate open, segment() raises and lowers this within one hold of m, so a reader that
    // sees 1 knows a run has really blocked.
    int parked = 0;  // runs waiting at the closed gate
    std::vector<std::vector<std::uint8_t>> inputs;
    int segments = 0;

    // The flag changes under m so that a run between testing the gate and going to sleep cannot
    // miss the wake-up.
    void set_gate(bool open) {
        {
            std::lock_guard lock(m);
            gate_open = open;
        }
        cv.notify_all();
    }
    int load_count() {
        std::lock_guard lock(m);
        return loads;
    }
    int segment_count() {
        std::lock_guard lock(m);
        return segments;
    }
};

// Each run stops at the gate first and reads fill and fail_frames only after it, so a change made
// while a run is parked already applies to that run.
class FakeSegmenter : public Segmenter {
public:
    explicit FakeSegmenter(std::shared_ptr<FakeModel> model) : model_(std::move(model)) {}
    Result<std::vector<std::uint8_t>> segment(std::span<const std::uint8_t> input,
                                              const SegmentationShared&) override {
        std::unique_lock lock(model_->m);
        model_->parked += 1;
        model_->cv.wait(lock, [&] { return model_->gate_open; });
        model_->parked -= 1;
        // The span only borrows the caller's buffer, so the bytes are copied for the test to
        // compare later.
        model_->inputs.emplace_back(input.begin(), input.end());
        // Counted before the outcome is chosen, so failed runs count too. The result is not yet
        // published at this point: a higher count proves that the run happened, not that its mask
        // can be seen.
        model_->segments += 1;
        if (model_->fail_frames) return Error::message("the stand-in failed");
        return std::vector<std::uint8_t>(kModelCells, model_->fill);
    }

private:
    std::shared_ptr<FakeModel> model_;
};

// Tests play the frame thread: they call run() themselves, steer the model through model_ and move
// time through clock_. The shared state is read under its own mutexes through segmentation_ and
// slot_, which make() fills in, so make() has to come before run().
class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests that run in parallel out of each other's
        // files.
        dir_ = std::filesystem::temp_directory_path() /
               ("gf-processor-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The threads have to end before the directory goes, as the picture thread may still be
        // reading from it. A test that dropped the processor itself leaves nothing to release
        // here.
        if (processor_) release();
        std::filesystem::remove_all(dir_);
    }

    void make(std::chrono::milliseconds idle = 5000ms) {
        ProcessorHooks hooks;
        // The hooks hold shared pointers by value instead of the fixture, so they stay valid for
        // whichever thread still owns a copy.
        auto model = model_;
        hooks.load_segmenter = [model]() -> Result<std::unique_ptr<Segmenter>> {
            std::lock_guard lock(model->m);
            // Counted before the failure check, so load_count() gives attempts, not successes.
            model->loads += 1;
            if (model->fail_load) {
                return Error::message("model file is broken").context("reading the segmentation model");
            }
            return std::unique_ptr<Segmenter>(std::make_unique<FakeSegmenter>(model));
        };
        auto clock = clock_;
        // This time stands still until a test calls advance(). The model's idle limit does not
        // follow it: the idle test sees its thread end without moving the clock.
        hooks.now = [clock] { return SteadyTime{} + std::chrono::milliseconds(clock->load()); };
        hooks.model_idle = idle;
        processor_ = new_frame_processor(W, H, hooks);
        segmentation_ = processor_->segmentation;
        slot_ = processor_->picture_slot;
    }

    // Drops the processor and waits until both worker threads have ended.
    void release() {
        // Dropping the processor waits for a run in progress, so a run left at a closed gate would
        // block the reset below for good.
        model_->set_gate(true);
        processor_.reset();
        // The weak pointers are taken before the fixture gives up its own references. They expire
        // only when no other owner is left, worker threads included.
        std::weak_ptr<SegmentationShared> seg = segmentation_;
        std::weak_ptr<PictureSlot> slot = slot_;
        segmentation_.reset();
        slot_.reset();
        ASSERT_TRUE(wait_until([&] { return seg.expired() && slot.expired(); }, 10s));
    }

    void advance(std::chrono::milliseconds d) { clock_->fetch_add(d.count()); }
    // Lets time pass with a frame at least every half second, so the mask
    // does not go stale.
    void pass_time(std::chrono::milliseconds total, const Background& background) {
        // Time moves before each frame, so the last frame falls exactly at the end of the span.
        // For 4999 ms that is nine steps of 500 and one of 499, ten frames in all.
        while (total > 0ms) {
            const auto step = std::min<std::chrono::milliseconds>(total, 500ms);
            advance(step);
            run(background);
            total -= step;
        }
    }

    std::vector<std::uint8_t> run(const Background& background) {
        // Processing works in place, so it gets a copy. frame_ stays untouched, and a result equal
        // to it means the frame passed through unchanged.
        auto frame = frame_;
        process_background(*processor_, frame, background);
        return frame;
    }

    std::uint64_t published_number() {
        std::lock_guard lock(segmentation_->output_mutex);
        // Shifted by one so that 0 can mean no mask: a mask numbered 0 gives 1.
        return segmentation_->output.mask ? segmentation_->output.mask_number + 1 : 0;
    }
    bool has_mask() {
        std::lock_guard lock(segmentation_->output_mutex);
        return segmentation_->output.mask != nullptr;
    }
    bool model_running() {
        std::lock_guard lock(segmentation_->input_mutex);
        return segmentation_->in.running;
    }
    // Feeds frames until a mask is published.
    void await_mask(const Background& background) {
        ASSERT_TRUE(wait_until(
            [&] {
                run(background);
                return has_mask();
            },
            5s));
    }

    // Closes the gate and feeds frames until the model waits at it, so that
    // no mask is on its way.
    void park_model(const Background& background) {
        // The gate closes first, then frames are fed, because a run needs a new frame to start. A
        // run that got past the gate earlier must finish and hand over its mask before the next
        // one can park.
        model_->set_gate(false);
        ASSERT_TRUE(wait_until([&] {
            run(background);
            std::lock_guard lock(model_->m);
            return model_->parked == 1;
        }, 5s));
    }

    std::vector<std::uint8_t> blurred(float strength) {
        std::vector<std::uint8_t> out(W * H * 2);
        // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(blur_background(frame_, W, H, strength, out));
        return out;
    }

    std::filesystem::path dir_;
    std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
    // Milliseconds, shared with the clock hook.
    std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    std::unique_ptr<FrameProcessor> processor_;
    // While the fixture holds these two, the shared state outlives the processor. release() must
    // therefore reset both before it waits for them to expire.
    std::shared_ptr<SegmentationShared> segmentation_;
    std::shared_ptr<PictureSlot> slot_;
    std::vector<std::uint8_t> frame_ = testing::patterned_yuy2(W, H);
};

// The strength differs from the 0.6 used when a picture fails, so a result shows which of the two
// blurs was applied.
const Background kBlur = BackgroundBlur{0.25f};

TEST_F(ProcessorTest, FramesPassUntilTheFirstMaskThenTheBackgroundIsBlurred) {
    make();
    // Closed before the first frame, so no mask can arrive during the three frames below, however
    // fast the model thread is.
    model_->set_gate(false);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(kBlur), frame_) << "frame " << i;
    EXPECT_FALSE(has_mask());
    model_->set_gate(true);
    await_mask(kBlur);
    // Mask 0 everywhere: the whole frame shows the blurred background.
    EXPECT_EQ(run(kBlur), blurred(0.25f));

    // A person everywhere keeps the frame.
    {
        std::lock_guard lock(model_->m);
        model_->fill = 255;
    }
    const auto before = published_number();
    // One mask made with the old fill may still be on its way. If before is 3, number 4 can be
    // that one, but 5 comes from a run that read 255.
    ASSERT_TRUE(wait_until([&] { run(kBlur); return published_number() > before + 1; }, 5s));
    EXPECT_EQ(run(kBlur), frame_);
}

TEST_F(ProcessorTest, OffAndShortFramesAreLeftAlone) {
    make();
    // One byte short: 4607 of the 4608 needed.
    std::vector<std::uint8_t> short_frame(frame_.begin(), frame_.end() - 1);
    auto copy = short_frame;
    process_background(*processor_, copy, kBlur);
    EXPECT_EQ(copy, short_frame);
    EXPECT_EQ(run(Background{}), frame_);
    // Neither call may leave a trace: no frame time, no count in the window and no model thread.
    EXPECT_FALSE(processor_->last_frame.has_value());
    EXPECT_EQ(processor_->frames_in_window, 0u);
    EXPECT_FALSE(model_running());

    // A longer buffer is processed over its first width x height x 2 bytes.
    await_mask(kBlur);
    auto longer = frame_;
    longer.insert(longer.end(), {1, 2, 3, 4});
    process_background(*processor_, longer, kBlur);
    auto expected = blurred(0.25f);
    expected.insert(expected.end(), {1, 2, 3, 4});
    EXPECT_EQ(longer, expected);
}

TEST_F(ProcessorTest, AGapOfOneSecondDropsTheMask) {
    make();
    await_mask(kBlur);
    // One millisecond under the limit, so the mask still counts. The frame that follows also
    // restarts the gap.
    advance(999ms);
    EXPECT_EQ(run(kBlur), blurred(0.25f));

    // With the model parked, no fresh mask can slip in between the drop and the checks. The last
    // frame fed here sets the start of the gap, which the next line makes exactly 1000 ms.
    park_model(kBlur);
    advance(1000ms);
    EXPECT_EQ(run(kBlur), frame_);
    EXPECT_FALSE(has_mask());
    // No time has passed since the previous frame, so this one is not late itself. It still comes
    // back unchanged because the mask was discarded, not just skipped once.
    EXPECT_EQ(run(kBlur), frame_);
    model_->set_gate(true);
    await_mask(kBlur);
    EXPECT_EQ(run(kBlur), blurred(0.25f));
}

TEST_F(ProcessorTest, ModelInputIsTheNewestFrameAfterATakeAndFramesAreNotQueued) {
    make();
    model_->set_gate(false);
    auto shade = [&](std::uint8_t luma) {
        auto f = frame_;
        // Luma sits at the even bytes of YUY2, so the three frames differ in brightness only and
        // each can be recognised in the model's input.
        for (std::size_t i = 0; i < f.size(); i += 2) f[i] = luma;
        return f;
    };
    auto first = shade(40), second = shade(120), third = shade(200);
    process_background(*processor_, first, kBlur);
    // The model thread takes the first frame and waits at the gate.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(segmentation_->input_mutex);
        return !segmentation_->in.input.has_value();
    }, 5s));
    process_background(*processor_, second, kBlur);  // fills the slot
    process_background(*processor_, third, kBlur);   // slot busy: not offered
    model_->set_gate(true);
    // Two finished runs account for the first and second frames. The third was never stored, so
    // the size check below can demand exactly two inputs.
    ASSERT_TRUE(wait_until([&] { return model_->segment_count() >= 2; }, 5s));

    auto expected = [](const std::vector<std::uint8_t>& frame) {
        // Scales in YUY2 first, then converts to RGBA and drops the alpha byte. The order matters
        // because the comparison is exact to the byte, and rounding would differ the other way
        // round.
        auto rgba = yuy2_to_rgba(downscale_yuy2(frame, W, H, kModelWidth, kModelHeight), kModelWidth,
                                 kModelHeight);
        std::vector<std::uint8_t> rgb;
        for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
        return rgb;
    };
    std::lock_guard lock(model_->m);
    ASSERT_EQ(model_->inputs.size(), 2u);
    EXPECT_EQ(model_->inputs[0], expected(shade(40)));
    EXPECT_EQ(model_->inputs[1], expected(shade(120)));
}

TEST_F(ProcessorTest, ModelThreadEndsWhenIdleAndTheNextFrameStartsAnother) {
    make(150ms);
    await_mask(kBlur);
    // Polls without feeding frames, since a frame would give the thread new work and it would not
    // go idle.
    ASSERT_TRUE(wait_until([&] { return !model_running(); }, 5s));
    EXPECT_EQ(model_->load_count(), 1);

    // Loading does not pass the gate, so the second load can be seen while the new thread is still
    // unable to publish a mask.
    model_->set_gate(false);
    advance(6000ms);
    EXPECT_EQ(run(kBlur), frame_);  // stale: dropped until the new thread publishes
    EXPECT_TRUE(model_running());
    ASSERT_TRUE(wait_until([&] { return model_->load_count() == 2; }, 5s));
    model_->set_gate(true);
    await_mask(kBlur);
    EXPECT_EQ(run(kBlur), blurred(0.25f));
}

TEST_F(ProcessorTest, AModelThatFailsToLoadIsNotTriedAgain) {
    LogCapture log;
    // Set without the lock, as no model thread exists yet.
    model_->fail_load = true;
    make(100ms);
    EXPECT_EQ(run(kBlur), frame_);
    ASSERT_TRUE(wait_until([&] { return segmentation_->failed.load(); }, 5s));
    const Background studio = BackgroundImage{"builtin:studio"};
    for (int i = 0; i < 20; ++i) {
        // Twenty steps of 700 ms cover 14 s in steps short of the one-second gap, with picture and
        // blur taking turns. Neither time nor a change of background may bring on another load.
        advance(700ms);
        EXPECT_EQ(run(i % 2 ? kBlur : studio), frame_);
        // Real time, so that a thread started by mistake would get to load and be counted.
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(model_running());
    EXPECT_EQ(model_->load_count(), 1);
    EXPECT_EQ(log.count("could not load the background model (reading the segmentation model: model file is "
                        "broken); background effects are disabled"),
              1u);
}

TEST_F(ProcessorTest, AFailedFrameKeepsThePublishedMaskAndWarnsOnce) {
    LogCapture log;
    make();
    await_mask(kBlur);
    {
        std::lock_guard lock(model_->m);
        model_->fail_frames = true;
    }
    // Once a failing run has finished, any earlier success is published.
    int seen = model_->segment_count();
    // A run counted after fail_frames was set has read it as true under the same lock.
    ASSERT_TRUE(wait_until([&] { run(kBlur); return model_->segment_count() > seen; }, 5s));
    std::shared_ptr<const PersonMask> before;
    {
        std::lock_guard lock(segmentation_->output_mutex);
        before = segmentation_->output.mask;
    }
    ASSERT_NE(before, nullptr);
    seen = model_->segment_count();
    ASSERT_TRUE(wait_until([&] { run(kBlur); return model_->segment_count() >= seen + 3; }, 5s));
    {
        std::lock_guard lock(segmentation_->output_mutex);
        // Compares pointers, not contents: at least three more failed runs must leave the very
        // same mask object in place.
        EXPECT_EQ(segmentation_->output.mask, before);
    }
    EXPECT_EQ(run(kBlur), blurred(0.25f));
    EXPECT_EQ(log.count("background model failed on a frame: the stand-in failed"), 1u);
}

// Feeds frames until the picture is no longer loading.
void settle_picture(FrameProcessor& p, const std::function<void()>& frame) {
    // The frame runs before the state is read. After a change of background the state still
    // belongs to the previous picture until a frame has asked for the new one.
    ASSERT_TRUE(wait_until([&] {
        frame();
        return !std::holds_alternative<PictureLoading>(p.picture.state);
    }, 5s));
}

TEST_F(ProcessorTest, BadPicturesWarnOnceAndBlurAtStrengthPointSix) {
    auto too_wide = testing::encode_png(std::vector<std::uint8_t>(4, 9), 1, 1);
    // Only the size stated in the file is changed, one pixel over the limit, so the refusal can be
    // tested without a huge picture.
    testing::set_png_size(too_wide, 12001, 1);
    testing::write_bytes((dir_ / "wide.png").string(), too_wide);
    testing::write_bytes((dir_ / "notes.txt").string(), {'h', 'i'});
    struct Case {
        std::string path;
        std::string warning;
    };
    const Case cases[] = {
        {(dir_ / "missing.png").string(),
         "could not load background image \"" + (dir_ / "missing.png").string() +
             "\": No such file or directory; blurring instead"},
        {"builtin:forest", "could not load background image \"builtin:forest\": no built-in background "
                           "\"forest\"; blurring instead"},
        {"builtin:Studio", "no built-in background \"Studio\""},
        {(dir_ / "wide.png").string(), "picture is 12001 x 1 pixels, larger than the limit of 12000 x 12000"},
        {(dir_ / "notes.txt").string(), "not a PNG or JPEG picture"},
    };
    make();
    await_mask(kBlur);
    for (const auto& c : cases) {
        // A new capture for each case, so every count starts from zero.
        LogCapture log;
        const Background bg = BackgroundImage{c.path};
        settle_picture(*processor_, [&] { run(bg); });
        ASSERT_TRUE(std::holds_alternative<PictureFailed>(processor_->picture.state)) << c.path;
        EXPECT_EQ(run(bg), blurred(0.6f)) << c.path;
        pass_time(5000ms, bg);  // a retry: loads and fails again, silently
        settle_picture(*processor_, [&] { run(bg); });
        EXPECT_EQ(log.count(c.warning), 1u) << c.path;
        // The broader text also catches a second warning with different wording.
        EXPECT_EQ(log.count("background image"), 1u) << c.path;
    }
}

TEST_F(ProcessorTest, MissingPictureIsRetriedAfterFiveSecondsThenUsed) {
    LogCapture log;
    const std::string path = (dir_ / "back ground.png").string();
    const Background bg = BackgroundImage{path};
    make();
    await_mask(bg);
    settle_picture(*processor_, [&] { run(bg); });
    EXPECT_EQ(run(bg), blurred(0.6f));
    // The counter goes up with each load request, which lets the test see a retry without timing
    // it.
    const auto requests = processor_->request_counter;

    // The file appears; nothing is tried before 5 s have passed.
    std::vector<std::uint8_t> rgba;
    // Red rises and blue falls from pixel to pixel, so a misplaced pixel changes the result.
    for (int i = 0; i < 8 * 6; ++i) rgba.insert(rgba.end(), {std::uint8_t(i * 5), 90, std::uint8_t(255 - i), 255});
    testing::write_bytes(path, testing::encode_png(rgba, 8, 6));
    pass_time(4999ms, bg);
    EXPECT_EQ(run(bg), blurred(0.6f));
    EXPECT_EQ(processor_->request_counter, requests);
    // The clock stood still while the picture failed, so this brings the wait to exactly 5000 ms
    // and the next frame must send one request.
    advance(1ms);
    run(bg);
    EXPECT_EQ(processor_->request_counter, requests + 1);
    settle_picture(*processor_, [&] { run(bg); });
    const auto picture = picture_to_yuy2(rgba, 8, 6, W, H);
    EXPECT_EQ(run(bg), picture);
    EXPECT_EQ(log.count("could not load background image"), 1u);

    // Once it has loaded, a later failure of the same path warns again.
    std::filesystem::remove(path);
    // Moving to another picture and back forces a new load of the path, as the processor no longer
    // holds that picture.
    const Background other = BackgroundImage{"builtin:ocean"};
    settle_picture(*processor_, [&] { run(other); });
    settle_picture(*processor_, [&] { run(bg); });
    EXPECT_EQ(run(bg), blurred(0.6f));
    EXPECT_EQ(log.count("could not load background image"), 2u);
}

TEST_F(ProcessorTest, BuiltinPictureAndSwitchingBetweenBlurAndImage) {
    const Background studio = BackgroundImage{"builtin:studio"};
    make();
    await_mask(studio);
    settle_picture(*processor_, [&] { run(studio); });
    auto rgba = render_builtin_background("studio", W, H);
    ASSERT_TRUE(rgba.has_value());
    const auto picture = picture_to_yuy2(*rgba, W, H, W, H);
    EXPECT_EQ(run(studio), picture);

    // A ready picture survives a detour through Blur and is used at once.
    const auto requests = processor_->request_counter;
    EXPECT_EQ(run(kBlur), blurred(0.25f));
    EXPECT_EQ(run(studio), picture);
    EXPECT_EQ(processor_->request_counter, requests);

    // A failed one is tried again at once after the detour, without waiting 5 s.
    const Background unknown = BackgroundImage{"builtin:nope"};
    settle_picture(*processor_, [&] { run(unknown); });
    ASSERT_TRUE(std::holds_alternative<PictureFailed>(processor_->picture.state));
    run(unknown);
    const auto after_failure = processor_->request_counter;
    // The clock does not move from the failure to the last check, so the extra request can only
    // come from the detour through blur.
    run(kBlur);
    run(unknown);
    EXPECT_EQ(processor_->request_counter, after_failure + 1);
}

// Dropping the processor stops both threads and joins them: it waits for the
// model run in progress, and what the picture thread was making is dropped.
TEST_F(ProcessorTest, DroppingTheProcessorWhileBothThreadsWork) {
    // A large picture keeps the picture thread busy for a while.
    std::vector<std::uint8_t> big(4000 * 3000 * 4);
    // The product is formed before the shift: index 16 gives 496 >> 4 = 31. The changing bytes
    // give the decoder real detail to work through.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 >> 4);
    const std::string path = (dir_ / "big.jpg").string();
    testing::write_bytes(path, testing::encode_jpeg(big, 4000, 3000));

    make();
    model_->set_gate(false);
    const Background bg = BackgroundImage{path};
    run(bg);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(segmentation_->input_mutex);
        return segmentation_->in.running && !segmentation_->in.input.has_value();
    }, 5s));
    // Own references keep the shared state readable after the processor is gone.
    auto segmentation = segmentation_;
    auto slot = slot_;
    std::atomic<bool> dropped{false};
    // The model waits at the gate, the picture is being decoded.
    std::thread dropper([&] {
        // Reset on a thread of its own because it blocks until the gate opens, which only the test
        // thread does further down.
        processor_.reset();
        dropped = true;
    });
    // The slot is told last.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(slot->mutex);
        // As the slot is told last, a wanted number of 0 shows that both threads have been asked
        // to stop.
        return slot->wanted_number == 0;
    }, 5s));
    {
        std::lock_guard lock(slot->mutex);
        EXPECT_TRUE(slot->running) << "the picture was ready before the drop; the test proves nothing";
        EXPECT_FALSE(slot->request_path.has_value());
    }
    EXPECT_FALSE(wait_until([&] { return dropped.load(); }, 300ms)) << "the drop did not wait for the model run";
    // The reset can return only after this, so it has to come before the join.
    model_->set_gate(true);
    dropper.join();
    std::lock_guard a(segmentation->input_mutex);
    std::lock_guard b(slot->mutex);
    EXPECT_FALSE(segmentation->in.running);
    EXPECT_FALSE(slot->running);
    EXPECT_FALSE(slot->result.has_value());  // discarded: nobody wants it
}

// The built-in model through the processor, on a frame made from the photo.
TEST(ProcessorWithRealModel, PublishesAMaskOfThePerson) {
    std::ifstream in(std::string(GF_SOURCE_DIR) + "/tests/fixtures/astronaut-256x144.ppm", std::ios::binary);
    std::string header;
    // Skips three header lines; after them come 256 x 144 pixels of three bytes each.
    std::getline(in, header);
    std::getline(in, header);
    std::getline(in, header);
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 256 * 144; ++i) {
        char px[3];
        in.read(px, 3);
        rgba.insert(rgba.end(), {std::uint8_t(px[0]), std::uint8_t(px[1]), std::uint8_t(px[2]), 255});
    }
    ASSERT_TRUE(in.good());
    const auto frame = picture_to_yuy2(rgba, 256, 144, 512, 288);
    auto processor = new_frame_processor(512, 288);
    auto shared = processor->segmentation;
    ASSERT_TRUE(wait_until([&] {
        auto f = frame;
        process_background(*processor, f, BackgroundBlur{0.5f});
        std::lock_guard lock(shared->output_mutex);
        // Also stops on a failed load, so the assertion below reports that at once instead of
        // running into the timeout.
        return shared->output.mask != nullptr || shared->failed.load();
    }, 10s));
    ASSERT_FALSE(shared->failed.load());
    std::shared_ptr<const PersonMask> mask;
    {
        std::lock_guard lock(shared->output_mutex);
        mask = shared->output.mask;
    }
    // Averages the mask over a box whose right and bottom edges are excluded, scaled to 0..1.
    // Coordinates are mask cells in rows of 256, which match the photo's pixels and not those of
    // the 512 x 288 frame.
    auto mean = [&](int x0, int y0, int x1, int y1) {
        double sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) sum += mask->bytes[y * 256 + x];
        return sum / ((x1 - x0) * (y1 - y0)) / 255.0;
    };
    EXPECT_GT(mean(90, 20, 135, 75), 0.9);   // face
    EXPECT_LT(mean(0, 0, 40, 70), 0.1);      // flag
    std::weak_ptr<SegmentationShared> gone = shared;
    // The test's own reference goes first, otherwise the weak pointer could not expire.
    shared.reset();
    processor.reset();
    EXPECT_TRUE(wait_until([&] { return gone.expired(); }, 10s));
}

}  // namespace
}  // namespace glimmerframe
