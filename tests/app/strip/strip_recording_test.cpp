// The strip against the fake phone streaming H.264 and sound: Record, the
// running time, Stop, then the file as gst-discoverer reads it, listed at
// once with a real thumbnail, for MP4 and MKV; a snapshot of the pipeline's
// frame; and the one camera request a scene sends.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/app.h"
#include "app/strip/capture_pump.h"
#include "app/strip/capture_row.h"
#include "app/strip/scenes_row.h"
#include "base/process.h"
#include "engine/commands.h"
#include "engine/engine_state.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "link/identity.h"
#include "link/paired_phones.h"
#include "link/tls.h"
#include "media/picture.h"
#include "media/recorder.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns the clock value after "field: " into seconds, so "Duration: 0:00:03.500" gives 3.5. A
// missing field gives -1, which fails the lower bound in the recording test. The field name goes
// into the pattern unescaped, so keep it free of regex characters.
double seconds_in(const std::string& text, const std::string& field) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(field + R"(: (\d+):(\d+):(\d+\.\d+))"))) return -1;
    return std::stod(m[1]) * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
}

// The strip's App on an engine connected to the fake phone, its video and
// sound arriving.
struct LiveStrip : ::testing::Test {
    // Members are destroyed in reverse order, so the temporary folder, declared first, outlives
    // the phone, the engine threads and the App.
    testing::TempDir dir{"gf-strip-live"};
    std::unique_ptr<testing::FakePhone> phone;
    testing::StoppableEngineThreads threads;
    App app;
    HeadlessContext gui;

    // One pass of the strip's pump without drawing. The status is taken first and handed to the
    // pump, and tests can use that same snapshot.
    EngineStatus frame() {
        const EngineStatus status = engine_status(app.engine_handle);
        capture_pump(app, gui, status);
        return status;
    }
    // Each poll runs the pump before asking done, so the condition sees what that pass brought in.
    // A plain wait would leave the pump idle and strip results would not arrive.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        return testing::wait_until(
            [&] {
                frame();
                return done();
            },
            limit);
    }

    void SetUp() override {
        gst_init(nullptr, nullptr);
        // Both variables are set before pairing and before the engine starts, so that whatever is
        // looked up through them lands in the temporary folder.
        const auto config = dir.path() / "config";
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("HOME", dir.path().c_str(), 1);

        testing::FakePhoneOptions o;
        o.connections = 0;
        // The video loops and the tone lasts 600 seconds, longer than all the time limits of one
        // test added together, so neither stream runs dry in a slow run.
        o.scenario = R"([{"do":"greet"},{"do":"video","file":")" + testing::video_fixture("block-320x240.h264") +
                     R"(","fps":15,"width":320,"height":240,"loop":true},{"do":"audio","freq":440,"seconds":600}])";
        phone = std::make_unique<testing::FakePhone>(o);
        testing::pair_with_this_computer(*phone);

        Settings settings;
        // The same size and rate as the streamed video. The thumbnail and snapshot checks for
        // 320x240 rest on these values.
        settings.width = 320;
        settings.height = 240;
        settings.fps = 15;
        // A path in the fresh temporary folder that nothing here creates, so no real video device
        // of the computer is touched.
        settings.device = (dir.path() / "no-video-device").string();
        settings.captures_dir = (dir.path() / "captures").string();
        app.engine_handle = engine_start(settings, threads.threads());
        // Posting the command does not wait for the connection, which is why the wait below
        // follows.
        post_engine_command(*app.engine_handle.state, *app.engine_handle.link,
                            Target::address(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone->port()))));
        // Recording needs both streams, and the scene test needs the phone's state. A fatal
        // failure in SetUp makes GoogleTest skip the test body, so the tests need not check for a
        // phone again.
        ASSERT_TRUE(frames_until(
            [&] {
                const EngineStatus s = engine_status(app.engine_handle);
                return s.phone && s.phone->frames_decoded > 0 && s.phone->audio_packets > 0 && s.phone->state;
            },
            60s))
            << "the phone's video and sound never arrived";
    }
    // Stops the engine's threads while the App and the phone still exist.
    void TearDown() override { threads.stop(); }
};

TEST_F(LiveStrip, RecordStopListAndThumbnailForMp4AndMkv) {
    for (const CaptureFormat format : {CaptureFormat::Mp4, CaptureFormat::Mkv}) {
        const std::string ext = format == CaptureFormat::Mkv ? ".mkv" : ".mp4";
        SCOPED_TRACE(ext);
        // Set before the click, because the recording started by it must already have this
        // format's extension.
        app.engine_handle.state->with([&](EngineState& s) { s.settings.capture_format = format; });
        record_clicked(app);
        // Kept as a local value: the path and start time in it are still needed after Stop, when
        // recording_status gives nothing.
        auto running = recording_status(*app.engine_handle.recorder);
        ASSERT_TRUE(running) << (app.strip_state.status ? app.strip_state.status->text : "no message");
        EXPECT_EQ(running->first.extension(), ext);
        // rfind with position 0 can match only at the start, so this is a "starts with" test.
        EXPECT_EQ(running->first.filename().string().rfind("Glimmer Frame ", 0), 0u);

        std::string label;
        ASSERT_TRUE(frames_until(
            [&] {
                label = record_button_label(std::chrono::steady_clock::now() - running->second);
                // Comparing as text works because the digits have a fixed width: "00:02" sorts
                // before "00:03", and "00:03" before "00:10". An unrelated label could sort higher
                // too, so the prefix is checked after the wait, which also keeps the time under
                // ten seconds.
                return label >= "Stop  00:03";
            },
            30s));
        EXPECT_EQ(label.rfind("Stop  00:0", 0), 0u) << label;
        record_clicked(app);  // Stop
        // Checked with no frame in between: the recording stops counting as running at the click,
        // while the listing and thumbnail may follow later.
        EXPECT_FALSE(recording_status(*app.engine_handle.recorder));

        const fs::path path = running->first;
        ASSERT_TRUE(frames_until(
            [&] {
                // The new file must come first. In the second round the MP4 from the first round
                // is still in the folder, so a list in another order would fail here.
                return !app.strip_state.captures.empty() && app.strip_state.captures[0].path == path;
            },
            30s))
            << "the finished recording was not listed";
        ASSERT_TRUE(frames_until(
            [&] {
                // A listing during the recording may have tried the unfinished file; its
                // failure can land late and is retried at the next listing.
                auto it = app.strip_state.thumbnails.find(path);
                // An entry alone is not enough, since the variant can hold something other than a
                // texture. This check also makes the at and get_if below valid.
                return it != app.strip_state.thumbnails.end() && std::holds_alternative<TextureHandle>(it->second);
            },
            30s))
            << "no thumbnail from the recording";
        const auto* texture = std::get_if<TextureHandle>(&app.strip_state.thumbnails.at(path));
        EXPECT_EQ(texture->width, 320u);
        EXPECT_EQ(texture->height, 240u);

        auto info = run_program({"gst-discoverer-1.0", path.string()}, 60s);
        ASSERT_TRUE(info.ok() && info->exit_status == 0) << (info.ok() ? info->out + info->err : info.error().to_string());
        const std::string& out = info->out;
        EXPECT_NE(out.find("H.264"), std::string::npos) << out;
        EXPECT_NE(out.find("Width: 320"), std::string::npos) << out;
        EXPECT_NE(out.find("Height: 240"), std::string::npos) << out;
        EXPECT_NE(out.find("AAC"), std::string::npos) << out;
        EXPECT_NE(out.find("Sample rate: 48000"), std::string::npos) << out;
        EXPECT_NE(out.find("Channels: 1"), std::string::npos) << out;
        const double duration = seconds_in(out, "Duration");
        // Stop is clicked at about three seconds. The range from 2 to 8 leaves room for a late
        // first frame and slow polling, yet catches an empty or unbounded duration.
        EXPECT_GT(duration, 2.0) << out;
        EXPECT_LT(duration, 8.0) << out;
    }
}

// The captures folder removed while recording: the strip says the recording
// failed rather than nothing.
TEST_F(LiveStrip, ARecordingLostWithItsFolderShowsAsFailed) {
    record_clicked(app);
    auto running = recording_status(*app.engine_handle.recorder);
    ASSERT_TRUE(running) << (app.strip_state.status ? app.strip_state.status->text : "no message");
    // Waits for bytes on disk, so that the folder is removed from under a recording that has
    // really begun.
    ASSERT_TRUE(frames_until([&] { return fs::file_size(running->first) > 0; }, 30s));
    fs::remove_all(dir.path() / "captures");
    record_clicked(app);  // Stop
    // The message gives the file name without its folder.
    const std::string want = "The recording failed: " + running->first.filename().string() + " no longer exists.";
    ASSERT_TRUE(frames_until([&] { return app.strip_state.status && app.strip_state.status->text == want; }, 30s))
        << (app.strip_state.status ? app.strip_state.status->text : "no message");
    EXPECT_TRUE(frames_until([&] { return app.strip_state.captures.empty(); }, 30s));
}

TEST_F(LiveStrip, ASnapshotIsThePipelinesFrameAtTheOutputSize) {
    snapshot_clicked(app.strip_state, *app.engine_handle.preview, StripClock::now());
    // Waits for any message, not just the good one, so a failed snapshot shows its own text in the
    // next check instead of a timeout.
    ASSERT_TRUE(frames_until([&] { return app.strip_state.status.has_value(); }));
    const std::string text = app.strip_state.status->text;
    ASSERT_EQ(text.rfind("Snapshot saved: Glimmer Frame ", 0), 0u) << text;
    // The file name is cut from the message itself, which proves that the strip names a file that
    // exists in the captures folder.
    const fs::path file = dir.path() / "captures" / text.substr(std::string("Snapshot saved: ").size());
    auto picture = read_picture_file(file.string());
    ASSERT_TRUE(picture.ok()) << picture.error().to_string();
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
}

TEST_F(LiveStrip, ApplyingASceneSendsOneRequestAndItsLook) {
    Scene scene;
    scene.name = "Far";
    // Three values go beyond what the request may carry: 60 fps becomes 30, 30,000,000 bit/s
    // becomes 20,000,000 and zoom 12 becomes 8.
    scene.width = 1920;
    scene.height = 1080;
    scene.fps = 60;
    scene.codec = "hevc";
    scene.bitrate = 30'000'000;
    scene.zoom = 12.0;
    scene.torch = true;
    scene.effects.look = Look::Warm;
    // Counted before the click, so that requests sent while connecting do not enter the
    // comparison.
    const std::size_t before = phone->received(3).size();
    const std::size_t key_requests = phone->received(18).size();
    const EngineStatus status = frame();
    apply_scene(app, 1, scene, status);
    // Requests reach the phone in the order made: once this marker is in,
    // any request of the click is too.
    ask_for_key_frame(app.engine_handle);
    ASSERT_TRUE(testing::wait_until([&] { return phone->received(18).size() > key_requests; }, 20s));
    const auto requests = phone->received(3);
    ASSERT_EQ(requests.size(), before + 1) << "one click, one camera request";
    // The whole object is compared, so an additional field fails as surely as a wrong value.
    EXPECT_EQ(requests.back()["json"],
              nlohmann::json::parse(R"({"camera":"0","width":1920,"height":1080,"fps":30,"codec":"hevc",
                                        "bitrate":20000000,"zoom":8.0,"torch":true,"stabilization":true,
                                        "mirror":false})"));
    // The look is not part of the request; it is applied in the engine's settings.
    EXPECT_EQ(engine_status(app.engine_handle).settings.effects.look, Look::Warm);
    EXPECT_EQ(app.strip_state.applied_scene, 1u);
}

}  // namespace
}  // namespace glimmerframe
