// The video path from a streaming fake phone to the window: the session
// manager's session and decoder thread, the output's frame sinks and the
// preview slot, and the App's per-frame upload of each new preview picture;
// built and run under ThreadSanitizer by scripts/run-tsan. The headless
// runner's texture context stands in for OpenGL: it reads the frame's bytes
// where the GL context hands them to glTexSubImage2D.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/strip/capture_row.h"
#include "engine/commands.h"
#include "engine/status.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/mdns_lab.h"
#include "helpers/scoped_env.h"
#include "helpers/temp_dir.h"
#include "media/capture_files.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has_file(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir, ec) && !fs::is_empty(dir, ec);
}

TEST(VideoPathTsanTest, PhoneFramesReachTheWindowsUpload) {
    // A private network before any thread starts: discovery browses in it.
    auto lab = testkit::MdnsLab::create();
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    gst_init(nullptr, nullptr);
    testing::TempDir dir("gf-video-tsan");
    testing::PrivateHome env(dir.path());
    testing::FakePhone phone(testing::streaming_phone_options());
    testing::prepare_live_home(phone, dir.path());
    if (HasFatalFailure()) return;

    HeadlessRunner runner(testing::shared_font_atlas());
    testing::StoppableEngineThreads threads;
    AppStartOptions options;
    options.engine_threads = threads.threads();
    auto app = App::create(runner.context(), options);
    const EngineHandle& engine = app->engine_handle;
    post_engine_command(*engine.state, *engine.link,
                        Target::address(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone.port()))));

    // The window's frames, until the phone's pictures have been uploaded for
    // a few seconds and a snapshot asked for on the way has been written.
    std::set<uint64_t> live_seqs;
    uint64_t decoded = 0;
    bool snapshot_asked = false;
    fs::path snapshots;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until &&
           !(decoded >= 45 && live_seqs.size() >= 30 && snapshot_asked && has_file(snapshots))) {
        runner.frame(*app);
        const EngineStatus status = engine_status(engine);
        if (status.phone && status.phone->frames_decoded > 0) {
            decoded = status.phone->frames_decoded;
            if (app->last_preview_seq) live_seqs.insert(*app->last_preview_seq);
            if (!snapshot_asked && live_seqs.size() >= 10) {
                snapshots = snapshots_dir(status.settings);
                snapshot_clicked(app->strip_state, *engine.preview, std::chrono::steady_clock::now());
                snapshot_asked = true;
            }
        }
        std::this_thread::sleep_for(33ms);
    }
    threads.stop();

    EXPECT_GE(decoded, 45u) << "the decoder never ran for three seconds of frames";
    EXPECT_GE(live_seqs.size(), 30u) << "the window uploaded too few of the phone's pictures";
    ASSERT_NE(runner.context()->image("video"), nullptr);
    EXPECT_EQ(runner.context()->image("video")->width, 640u);
    EXPECT_TRUE(snapshot_asked && has_file(snapshots)) << "no snapshot reached " << snapshots;
}

}  // namespace
}  // namespace glimmerframe
