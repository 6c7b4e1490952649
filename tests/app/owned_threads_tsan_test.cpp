// Every thread that the engine's records, the frame processor and the strip
// start is joined by its owner: starting and stopping them again and again
// leaves the process with the threads it had, at once after each stop.
// Built and run under ThreadSanitizer by scripts/run-tsan.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/runner.h"
#include "app/strip/capture_pump.h"
#include "app/strip/capture_row.h"
#include "engine/camera_sender.h"
#include "helpers/engine_status_builder.h"
#include "helpers/media_helpers.h"
#include "helpers/picture_files.h"
#include "helpers/temp_dir.h"
#include "media/background/processor.h"
#include "media/preview_slot.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The kernel lists a joined thread in /proc/self/task for a moment after the
// join returns, but by then it carries PF_EXITING: those are not counted, so
// the count needs no time to settle.
constexpr unsigned long kExiting = 0x4;

struct ThreadCount {
    std::size_t listed = 0;   // entries of /proc/self/task
    std::size_t running = 0;  // of those, not exiting
};

ThreadCount thread_count() {
    ThreadCount count;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ++count.listed;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;  // gone meanwhile
        // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
        std::istringstream fields(stat.substr(name_end + 1));
        std::string field;
        unsigned long flags = 0;
        for (int i = 0; i < 6; ++i) fields >> field;
        if (fields >> flags && !(flags & kExiting)) ++count.running;
    }
    return count;
}

// A model whose every run takes a while, so that the processor is dropped
// while one is in progress.
class SlowSegmenter : public Segmenter {
public:
    Result<std::vector<std::uint8_t>> segment(std::span<const std::uint8_t>, const SegmentationShared&) override {
        std::this_thread::sleep_for(100ms);
        return std::vector<std::uint8_t>(kModelCells, 255);
    }
};

// The engine's records (their camera-request writer with requests for two
// sessions), and a frame processor whose model and picture threads have both
// delivered, dropped while the model runs.
void run_engine_once(const Settings& settings) {
    EngineHandle engine = assemble_engine_handle(settings, std::string("no microphone"), std::string("no identity"));
    const auto address = SocketAddress::v4({127, 0, 0, 1}, 9);
    auto first = std::make_shared<SessionShared>(std::chrono::steady_clock::now(), nullptr, address);
    engine.requests->send(first, CameraRequest{.zoom = 2.0});
    engine.requests->send(first, KeyFrameRequest{});
    first->end();
    auto second = std::make_shared<SessionShared>(std::chrono::steady_clock::now(), nullptr, address);
    engine.requests->send(second, CameraRequest{.torch = true});

    ProcessorHooks hooks;
    hooks.load_segmenter = []() -> Result<std::unique_ptr<Segmenter>> {
        return std::unique_ptr<Segmenter>(std::make_unique<SlowSegmenter>());
    };
    auto processor = new_frame_processor(64, 36, hooks);
    SegmentationShared& shared = *processor->segmentation;
    const Background studio = BackgroundImage{"builtin:studio"};
    auto feed = [&] {
        std::vector<std::uint8_t> frame(64 * 36 * 2, 0x80);
        process_background(*processor, frame, studio);
    };
    ASSERT_TRUE(testing::wait_until(
        [&] {
            feed();
            std::lock_guard lock(shared.output_mutex);
            return shared.output.mask && std::holds_alternative<PictureReady>(processor->picture.state);
        },
        20s));
    // One more frame, taken by the model: a run is in progress.
    feed();
    ASSERT_TRUE(testing::wait_until(
        [&] {
            std::lock_guard lock(shared.input_mutex);
            return shared.in.running && !shared.in.input;
        },
        20s));
    processor.reset();
    second->end();
}

// The strip with a listing whose thumbnails are made and a snapshot written,
// then one more snapshot being written as the strip goes.
void run_strip_once(const EngineStatus& status) {
    EngineHandle engine = assemble_engine_handle(status.settings, std::string("no microphone"), std::string("no identity"));
    HeadlessContext gui;
    StripState strip;
    const auto t0 = StripClock::now();
    snapshot_clicked(strip, *engine.preview, t0);
    engine.preview->store_snapshot(Snapshot{std::vector<std::uint8_t>(32 * 24 * 2, 0x80), 32, 24});
    // A saved snapshot makes the listing again, so it gets a thumbnail too.
    const auto settled = [&] {
        return !strip.snapshot_request && !strip.snapshot_thread && strip.status &&
               strip.status->text.starts_with("Snapshot saved: ") && !strip.captures.empty() &&
               std::all_of(strip.captures.begin(), strip.captures.end(),
                           [&](const CaptureEntry& c) { return strip.thumbnails.contains(c.path); }) &&
               std::none_of(strip.thumbnails.begin(), strip.thumbnails.end(), [](const auto& t) {
                   return std::holds_alternative<ThumbnailLoading>(t.second);
               });
    };
    ASSERT_TRUE(testing::wait_until(
        [&] {
            run_capture_pump(strip, engine, gui, status, t0);
            return settled();
        },
        20s))
        << "captures listed: " << strip.captures.size() << ", thumbnails " << strip.thumbnails.size()
        << ", message: " << (strip.status ? strip.status->text : "none");
    EXPECT_GT(gui.live_textures(), 0);

    snapshot_clicked(strip, *engine.preview, t0);
    engine.preview->store_snapshot(Snapshot{std::vector<std::uint8_t>(1920 * 1080 * 2, 0x80), 1920, 1080});
    run_capture_pump(strip, engine, gui, status, t0);
    ASSERT_TRUE(strip.snapshot_thread) << "the last snapshot was not started";
}

TEST(OwnedThreads, StartingAndStoppingTheEngineAndTheStripLeavesNoThread) {
    gst_init(nullptr, nullptr);
    testing::TempDir dir("gf-owned-threads");
    const fs::path captures = dir.path() / "captures";
    fs::create_directories(captures);
    std::vector<std::uint8_t> rgba(200 * 100 * 4, 200);
    testing::write_bytes((captures / "Glimmer Frame picture.png").string(), testing::encode_png(rgba, 200, 100));
    Settings settings;
    settings.captures_dir = captures.string();
    const EngineStatus status = testing::EngineStatusBuilder().settings(settings).build();

    // ThreadSanitizer's runtime starts a helper thread of its own, for the
    // life of the process, when the first thread is made.
    std::thread([] {}).join();
    const ThreadCount before = thread_count();
    ASSERT_EQ(before.running, before.listed);
    for (int round = 0; round < 20; ++round) {
        run_engine_once(settings);
        if (HasFatalFailure()) return;
        ASSERT_EQ(thread_count().running, before.running) << "after the engine, round " << round;
        run_strip_once(status);
        if (HasFatalFailure()) return;
        ASSERT_EQ(thread_count().running, before.running) << "after the strip, round " << round;
    }
    const ThreadCount after = thread_count();
    std::cout << "threads before 20 rounds: " << before.listed << "; after: " << after.listed << " listed, "
              << after.running << " not exiting\n";
}

}  // namespace
}  // namespace glimmerframe
