// The session's video path end to end: the fake phone streams the fixture
// files over TLS on 127.0.0.1 into a session whose decoder feeds a Null
// output with a preview slot.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "helpers/fake_phone.h"
#include "helpers/log_capture.h"
#include "helpers/media_helpers.h"
#include "base/logging.h"
#include "engine/session_media.h"
#include "link/pairing.h"
#include "link/session.h"
#include "link/session_context.h"
#include "link/session_status.h"
#include "media/output_pipeline.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakePhone;
using testing::LogCapture;
using testing::wait_until;

bool is_red(const PreviewFrame& f, uint32_t x, uint32_t y) {
    size_t i = (size_t(y) * f.width + x) * 4;
    return f.bytes[i] > 120 && f.bytes[i + 1] < 90 && f.bytes[i + 2] < 90;
}

class SessionVideoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    void SetUp() override {
        char tmpl[] = "/tmp/gf-session-video-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto id = load_identity(dir_ / "config");
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        identity_ = *id;
        slot_ = std::make_shared<PreviewSlot>();
        auto out = start_output_pipeline(OutputTarget::null(), 640, 360, 30, slot_, nullptr);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        output_ = *out;
    }
    void TearDown() override {
        if (session_.joinable()) session_.join();
        fs::remove_all(dir_);
    }

    // Pairs the phone and runs one session with it on a thread.
    void start_session(const FakePhone& phone) {
        auto fp = parse_fingerprint(phone.fingerprint());
        ASSERT_TRUE(fp.ok());
        ASSERT_TRUE(add_paired_phone(*identity_->paired_phones, *fp, "Fake Phone", std::nullopt).ok());
        context_.name = "Fake Phone";
        context_.identity = identity_;
        context_.timeouts.read = 5s;
        auto address = SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone.port()));
        session_ = std::thread([this, address, media = session_media({.output = output_})] {
            ended_ = run_session(address, media, context_, link_);
        });
        ASSERT_TRUE(wait_until([&] { return link_.get() != nullptr; }, 5s)) << "the session never went live";
        shared_ = link_.get();
    }

    // A preview showing decoded video (red in the middle of the picture).
    bool video_shown() {
        auto p = slot_->latest_preview();
        return p && p->width == 640 && is_red(*p, 320, 260);
    }

    fs::path dir_;
    std::shared_ptr<const Identity> identity_;
    std::shared_ptr<PreviewSlot> slot_;
    std::shared_ptr<OutputPipeline> output_;
    SessionContext context_;
    LinkSlot link_;
    std::shared_ptr<SessionShared> shared_;
    std::thread session_;
    Status ended_;
};

TEST_F(SessionVideoTest, StreamedFixturesReachThePreviewAndIdleFollowsTheirEnd) {
    for (const char* file : {"block-320x240.h264", "block-320x240.h265"}) {
        SCOPED_TRACE(file);
        FakePhone phone({.scenario = R"([{"do":"greet"},{"do":"video","file":")" + testing::video_fixture(file) +
                                     R"(","width":320,"height":240,"loop":true},{"do":"sleep","seconds":1},)"
                                     R"({"do":"stop_video"},{"do":"sleep","seconds":1},{"do":"close"}])"});
        start_session(phone);
        ASSERT_TRUE(wait_until([&] { return video_shown(); }, 3s)) << "no decoded picture in the preview";
        ASSERT_TRUE(phone.wait_for("video_end", std::nullopt, 3s));
        auto stopped = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_until([&] { return !video_shown(); }, 2s));
        EXPECT_LE(std::chrono::steady_clock::now() - stopped, 800ms);  // 0.7 s plus the fake's log delay

        EXPECT_GT(shared_->frames.load(), 20u);
        EXPECT_EQ(shared_->dropped.load(), 0u);  // the stream starts with a key frame
        EXPECT_GT(shared_->video_bytes.load(), 0u);
        EXPECT_EQ(shared_->status_copy().stream_format->width, 320u);
        EXPECT_TRUE(phone.received(18).empty()) << "no key frame is asked for without a reason";
        session_.join();
        EXPECT_EQ(link_.get(), nullptr);
    }
}

// Sent ten times faster than real time, the stream overruns the decoder: the
// session throws the backlog away and asks for a key frame rather than fall
// further and further behind.
TEST_F(SessionVideoTest, PhoneFasterThanRealTimeMakesTheSessionSkipAhead) {
    LogCapture log;
    FakePhone phone({.scenario = R"([{"do":"greet"},{"do":"video","file":")" +
                                 testing::video_fixture("block-320x240.h264") +
                                 R"(","loop":true,"pace":40,"frames":4000},{"do":"sleep","seconds":6},{"do":"close"}])"});
    start_session(phone);
    ASSERT_TRUE(phone.wait_for("video_end", std::nullopt, 10s));
    auto sent_all = std::chrono::steady_clock::now();
    // The decoder catches up soon after the last packet: frames stop coming
    // within a second instead of trailing by the whole backlog.
    std::chrono::steady_clock::time_point last;
    ASSERT_TRUE(wait_until(
        [&] {
            last = output_->last_frame();
            return std::chrono::steady_clock::now() - last > 300ms;
        },
        5s));
    EXPECT_LT(last - sent_all, 1s);

    EXPECT_GE(log.count("can't decode the video fast enough"), 1u);
    EXPECT_FALSE(phone.received(18).empty()) << "no key frame was asked for";
    for (const auto& request : phone.received(18)) EXPECT_EQ(request["len"], 0);
    EXPECT_TRUE(shared_->last_skip().has_value());
    EXPECT_GT(shared_->dropped.load(), 64u);
}

// A new stream format rebuilds the decoder without asking for a key frame;
// the picture comes back from the new stream's first key frame.
TEST_F(SessionVideoTest, NewStreamFormatRebuildsTheDecoder) {
    LogCapture log;
    FakePhone phone({.scenario = R"([{"do":"greet"},{"do":"video","file":")" +
                                 testing::video_fixture("block-320x240.h264") +
                                 R"(","loop":true},{"do":"sleep","seconds":1},{"do":"video","file":")" +
                                 testing::video_fixture("block-320x240.h265") +
                                 R"(","loop":true,"rotation":180},{"do":"sleep","seconds":1.5},{"do":"close"}])"});
    start_session(phone);
    ASSERT_TRUE(wait_until([&] { return video_shown(); }, 3s));
    ASSERT_TRUE(wait_until([&] { return log.count("decoding hevc 1280x720 @ 30 fps") == 1; }, 3s));
    EXPECT_EQ(log.count("decoding h264 1280x720 @ 30 fps"), 1u);
    // Turned by 180: the white block is now bottom right of the 4:3 picture.
    ASSERT_TRUE(wait_until(
        [&] {
            auto p = slot_->latest_preview();
            if (!p || p->width != 640) return false;
            size_t i = (size_t(359 - 36) * 640 + 560 - 48) * 4;
            return p->bytes[i] > 200 && p->bytes[i + 1] > 200 && p->bytes[i + 2] > 200;
        },
        3s));
    EXPECT_EQ(shared_->status_copy().stream_format->codec, "hevc");
    EXPECT_TRUE(phone.received(18).empty());
}

}  // namespace
}  // namespace glimmerframe
