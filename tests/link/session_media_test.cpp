// The session's sound path and its recordings: sound packets into the
// microphone and the recorder, and the fake phone's stream recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "media/audio/pipe_source.h"
#include "media/recorder_pipeline.h"
#include "media/effects.h"
#include "helpers/fake_phone.h"
#include "helpers/log_capture.h"
#include "helpers/media_helpers.h"
#include "helpers/pulse_daemon.h"
#include "media/output_pipeline.h"
#include "link/pairing.h"
#include "base/process.h"
#include "engine/session_media.h"
#include "link/session.h"
#include "link/session_loop.h"
#include "link/tls.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakePhone;
using testing::LogCapture;
using testing::wait_until;

// Signed 16-bit samples, low byte first. The casts go through int16_t so that negative values keep
// their two's complement bits: -20000 is 0xB1E0 and becomes the bytes E0 B1.
std::vector<uint8_t> le_samples(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) {
        auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
        out.push_back(static_cast<uint8_t>(u & 0xff));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

// The timestamp takes eight bytes, high byte first, and the samples follow unchanged. A timestamp
// of 5 gives seven zero bytes and then 05, so the sound starts at offset 8.
std::vector<uint8_t> audio_payload(uint64_t ts, const std::vector<uint8_t>& samples) {
    std::vector<uint8_t> p;
    for (int i = 7; i >= 0; --i) p.push_back(static_cast<uint8_t>(ts >> (8 * i)));
    p.insert(p.end(), samples.begin(), samples.end());
    return p;
}

std::vector<uint8_t> json_payload(const std::string& text) { return {text.begin(), text.end()}; }

// ---------------------------------------------------------------------------
// Sound packets through the loop's handlers, without a network.

// A FIFO with a reader that keeps one byte queued, so fed sound goes straight in.
struct ServedFifo {
    fs::path dir;
    int reader = -1;
    std::shared_ptr<PipeSource> source;
    ServedFifo() {
        char tmpl[] = "/tmp/gf-sound-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::path p = dir / "mic.fifo";
        ::mkfifo(p.c_str(), 0600);
        // The reader has to be open first: opening a FIFO for writing with O_NONBLOCK fails with
        // ENXIO while nobody has it open for reading.
        reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
        int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        // The descriptor is handed to the source and not closed anywhere in this fixture.
        source = std::make_shared<PipeSource>(w);
        refill();
    }
    ~ServedFifo() {
        // The writing side goes before the reader, because a write to a FIFO without a reader
        // raises SIGPIPE. Tests declare the fixture before the session parts that share the
        // source, so those are gone by now.
        source.reset();
        ::close(reader);
        fs::remove_all(dir);
    }
    void refill() { (void)!::write(source->fd, "x", 1); }
    // Sound bytes that arrived (the queued marker byte left out).
    size_t drain() {
        uint8_t buf[16384];
        ssize_t n = ::read(reader, buf, sizeof buf);
        refill();
        return n > 1 ? static_cast<size_t>(n - 1) : 0;
    }
};

// A recording whose sound branch ends in an appsink, with its key frame seen.
struct SoundRecording {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    GstElement* sink = nullptr;
    SoundRecording() {
        // Two separate branches in one pipeline: video is thrown away in the fakesink, while sound
        // can be pulled out of the appsink and counted.
        GstElement* p = gst_parse_launch(
            "appsrc name=src format=time ! fakesink appsrc name=asrc format=time ! appsink name=asink sync=false "
            "wait-on-eos=false",
            nullptr);
        Recording r;
        r.format.codec = "h264";
        r.format.fps = 30;
        // The recording takes over the pipeline here; p stays usable below because r, and later
        // the recorder, keeps the pipeline alive.
        r.pipeline.reset(p);
        r.video_src.reset(gst_bin_get_by_name(GST_BIN(p), "src"));
        r.audio_src.reset(gst_bin_get_by_name(GST_BIN(p), "asrc"));
        // gst_bin_get_by_name returns a new reference. The two sources above are held by the
        // recording, but this one belongs to the fixture and is released in the destructor.
        sink = gst_bin_get_by_name(GST_BIN(p), "asink");
        gst_element_set_state(p, GST_STATE_PLAYING);
        adopt_recording(*recorder, std::move(r));
        // An Annex B start code followed by an H.264 access unit delimiter: enough to pass as a
        // packet, with no picture in it. Its timestamp of 1,000,000 lies before those of the sound
        // packets the test sends afterwards.
        const uint8_t au[] = {0, 0, 0, 1, 9, 0xf0};
        record_video_packet(*recorder, true, 1'000'000, au);
    }
    ~SoundRecording() {
        // Stopping only begins the end of a recording. The wait lets the finishers complete, for
        // at most 10 s, before the sink reference is dropped.
        stop_recording(*recorder);
        wait_until(
            [&] {
                collect_finished_recordings(*recorder);
                return !finishers_pending(*recorder);
            },
            10s);
        gst_object_unref(sink);
    }
    // Sound bytes recorded that are not silence fill.
    size_t sound_bytes() {
        size_t n = 0;
        while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND)) {
            GstBuffer* b = gst_sample_get_buffer(s);
            GstMapInfo map;
            gst_buffer_map(b, &map, GST_MAP_READ);
            if (!std::all_of(map.data, map.data + map.size, [](uint8_t v) { return v == 0; })) n += map.size;
            gst_buffer_unmap(b, &map);
            gst_sample_unref(s);
        }
        return n;
    }
};

class SoundPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(SoundPathTest, PacketsReachMicrophoneAndRecorderOnlyWithAPlayableFormat) {
    struct Case {
        bool microphone, recorder;
    };
    // The fixtures exist in every round, but only the chosen ones are given to the session. The
    // other must then stay at 0 bytes, which shows that neither path depends on the other.
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(::testing::Message() << "microphone " << c.microphone << " recorder " << c.recorder);
        ServedFifo fifo;
        SoundRecording rec;
        SessionMediaParts media;
        if (c.microphone) media.microphone = fifo.source;
        if (c.recorder) media.recorder = rec.recorder;
        SessionContext ctx;
        SessionShared shared(std::chrono::steady_clock::now(), nullptr, SocketAddress::v4({127, 0, 0, 1}, 1));
        SessionLoop loop{shared, ctx, session_media(media)};
        // 960 bytes are 480 samples of 16 bits, or 10 ms at 48 kHz mono. The value 0x22 keeps the
        // chunk from looking like silence to sound_bytes.
        const std::vector<uint8_t> chunk(960, 0x22);

        // No AudioFormat yet: counted, but neither fed nor recorded.
        handle_audio_packet(loop, audio_payload(1'010'000, chunk));
        EXPECT_EQ(shared.audio_packets.load(), 1u);

        // A format this version cannot play: logged, stored, packets only counted.
        LogCapture log;
        // An empty result means the session goes on. An unsuitable format is no reason to end it,
        // as video doesn't depend on sound.
        ASSERT_FALSE(handle_audio_format(loop, json_payload(R"({"codec":"pcm_s16le","sampleRate":44100,"channels":1})")));
        EXPECT_EQ(log.count("phone sends audio as AudioFormat { codec: \"pcm_s16le\", sample_rate: 44100, "
                            "channels: 1 }, which this version can't play"),
                  1u);
        ASSERT_TRUE(shared.status_copy().audio_format.has_value());
        handle_audio_packet(loop, audio_payload(1'020'000, chunk));
        EXPECT_EQ(shared.audio_packets.load(), 2u);
        EXPECT_EQ(fifo.drain(), 0u);
        EXPECT_EQ(rec.sound_bytes(), 0u);

        ASSERT_FALSE(handle_audio_format(loop, json_payload(R"({"codec":"pcm_s16le","sampleRate":48000,"channels":1})")));
        // Invalid lengths: dropped and not counted.
        handle_audio_packet(loop, std::vector<uint8_t>(7, 0));
        handle_audio_packet(loop, std::vector<uint8_t>(961, 0));
        EXPECT_EQ(shared.audio_packets.load(), 2u);
        // A header alone is counted and passed on with no samples.
        handle_audio_packet(loop, audio_payload(1'030'000, {}));
        EXPECT_EQ(shared.audio_packets.load(), 3u);

        handle_audio_packet(loop, audio_payload(1'040'000, chunk));
        EXPECT_EQ(shared.audio_packets.load(), 4u);
        EXPECT_EQ(fifo.drain(), c.microphone ? 960u : 0u);
        EXPECT_EQ(rec.sound_bytes(), c.recorder ? 960u : 0u);

        // An unreadable AudioFormat ends the session with the reader's error.
        auto bad = handle_audio_format(loop, json_payload(R"({"codec":"pcm_s16le"})"));
        ASSERT_TRUE(bad.has_value());
    }
}

// With a gain of 2, 20000 would become 40000 and is held at 32767, -20000 is held at -32768, and 3
// becomes 6. Without the clamp the loud samples would wrap around to the opposite sign.
TEST_F(SoundPathTest, GainIsAppliedToTheSessionsSound) {
    ServedFifo fifo;
    fifo.source->gain = 2.0f;
    SessionContext ctx;
    SessionShared shared(std::chrono::steady_clock::now(), nullptr, SocketAddress::v4({127, 0, 0, 1}, 1));
    SessionLoop loop{shared, ctx, session_media({.microphone = fifo.source})};
    ASSERT_FALSE(handle_audio_format(loop, json_payload(R"({"codec":"pcm_s16le","sampleRate":48000,"channels":1})")));
    auto samples = le_samples({20000, -20000, 3});
    samples.resize(960, 0);
    handle_audio_packet(loop, audio_payload(5, samples));
    uint8_t buf[2048];
    ssize_t n = ::read(fifo.reader, buf, sizeof buf);
    // The marker byte plus 960 sound bytes; the comparison below starts at buf + 1 for the same
    // reason.
    ASSERT_EQ(n, 961);
    auto want = le_samples({32767, -32768, 6});
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf + 1));
    // The level is measured after the gain: the loudest sample is at full scale, whereas 20000
    // before the gain would read about 0.61.
    EXPECT_FLOAT_EQ(fifo.source->level.load(), 1.0f);
}

// ---------------------------------------------------------------------------
// Against the fake phone.

class SessionMediaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
    void SetUp() override {
        char tmpl[] = "/tmp/gf-session-media-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto id = load_identity(dir_ / "config");
        ASSERT_TRUE(id.ok()) << id.error().to_string();
        identity_ = *id;
        auto out = start_output_pipeline(OutputTarget::null(), 320, 240, 30, nullptr, nullptr);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        output_ = *out;
    }
    void TearDown() override {
        // The thread uses ctx_, slot_ and result_, so it has to end before they go away;
        // destroying a std::thread that is still joinable would also end the whole program. Tests
        // that joined it themselves skip this.
        if (session_thread_.joinable()) session_thread_.join();
        output_.reset();
        fs::remove_all(dir_);
    }

    SessionContext context() {
        SessionContext c;
        c.name = "Test Phone";
        c.identity = identity_;
        c.timeouts.connect = 2s;
        c.timeouts.read = 5s;
        c.timeouts.ping_interval = 500ms;
        return c;
    }

    // Pairs the phone and runs a session with it on another thread, its
    // stream going to the output and `media`'s recorder and microphone.
    void start(const FakePhone& phone, SessionContext ctx, SessionMediaParts media = {}) {
        auto fp = parse_fingerprint(phone.fingerprint());
        ASSERT_TRUE(fp.ok());
        // Comes before the thread starts, because a session whose context doesn't ask for pairing
        // refuses an unknown phone.
        ASSERT_TRUE(add_paired_phone(*identity_->paired_phones, *fp, "Fake Phone", std::nullopt).ok());
        // Kept in a member since the session thread reads it after this method has returned.
        ctx_ = std::move(ctx);
        media.output = output_;
        session_thread_ = std::thread([this, port = phone.port(), sink = session_media(std::move(media))] {
            result_ = run_session(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(port)), sink, ctx_, slot_);
        });
    }

    bool stream_format_known(std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                // The slot is empty until the session is live. The copied pointer keeps the
                // session alive during the check even if it leaves the slot meanwhile.
                auto s = slot_.get();
                return s && s->status_copy().stream_format.has_value();
            },
            limit);
    }

    // What the engine's ask_for_key_frame does.
    std::function<void()> key_frame_asker() {
        // The session is looked up at each call, not when the function is made, so it stays valid
        // across sessions and does nothing without one. The result of the write is ignored.
        return [this] {
            if (auto s = slot_.get()) (void)write_frame(*s->link, frame_type::kKeyFrameRequest, std::string_view());
        };
    }

    fs::path dir_;
    std::shared_ptr<const Identity> identity_;
    std::shared_ptr<OutputPipeline> output_;
    LinkSlot slot_;
    SessionContext ctx_;
    std::thread session_thread_;
    Status result_;
};

struct Discovered {
    std::string text;
    // Stays negative when no duration was found, so that every duration check on it fails.
    double duration_s = -1;
};

// A program that can't run or exits with an error gives empty text, and the caller's expectations
// report the failure. "0:00:02.033333333" is read as 0 * 3600 + 0 * 60 + 2 + 0.0333..., about
// 2.033 s.
Discovered discover(const fs::path& file) {
    Discovered d;
    auto r = run_program({"gst-discoverer-1.0", "-v", file.string()}, 30s);
    if (!r.ok() || r->exit_status != 0) return d;
    d.text = r->out;
    std::smatch m;
    if (std::regex_search(d.text, m, std::regex(R"(Duration: (\d+):(\d+):(\d+)\.(\d+))")))
        d.duration_s = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]) + std::stod("0." + m[4].str());
    return d;
}

TEST_F(SessionMediaTest, PhoneSineReachesThePulseAudioSourceWithTheGain) {
    testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    auto mic = create_virtual_microphone();
    ASSERT_TRUE(mic.ok()) << mic.error().to_string();
    (*mic)->gain = microphone_gain(6.0);

    FakePhone phone({.scenario = R"([{"do":"greet"},
        {"do":"audio","freq":1000,"amplitude":0.25,"seconds":2.5},
        {"do":"sleep","seconds":2.7},{"do":"close"}])"});
    SessionMediaParts media{.microphone = *mic};
    auto ctx = context();
    ctx.ask_for_sound = asks_for_sound(true, media);
    start(phone, ctx, media);
    // The recording starts about 0.4 s into a tone of 2.5 s and lasts 1.5 s, so it ends while the
    // phone is still sending.
    std::this_thread::sleep_for(400ms);
    testing::SourceRecording rec("glimmerframe_mic", 1500ms);
    std::string raw = rec.wait();
    session_thread_.join();
    EXPECT_EQ(result_.ok() ? "" : result_.error().to_string(), "phone disconnected");
    ASSERT_GT(raw.size(), 96'000u);  // more than a second came back
    // Leaves out the first 9600 bytes, a tenth of a second at 96,000 bytes per second, so that the
    // start of the recording doesn't disturb the measurement.
    auto stats = testing::measure_sound(raw.substr(9600));
    EXPECT_NEAR(stats.rough_frequency, 1000, 30);
    // 6 dB is a factor of 10^(6/20), about 1.995, which lifts the amplitude of 0.25 to about
    // 0.499.
    EXPECT_NEAR(stats.maximum_amplitude, 0.25 * 1.995, 0.03);
    // The phone was asked for its sound.
    auto requests = phone.received(3);
    ASSERT_EQ(requests.size(), 1u);
}

TEST_F(SessionMediaTest, StreamIsRecordedToPlayableFiles) {
    for (auto container : {CaptureFormat::Mp4, CaptureFormat::Mkv}) {
        SCOPED_TRACE(container == CaptureFormat::Mkv ? "mkv" : "mp4");
        // The recording starts while the phone has announced its format but
        // not yet sent video: all 60 frames (2 s) are recorded; the sound
        // stops first and silence fills up to the video's end.
        FakePhone phone({.scenario = "[{\"do\":\"greet\"},"
                                     "{\"do\":\"stream_format\",\"width\":320,\"height\":240},"
                                     "{\"do\":\"sleep\",\"seconds\":1.0},"
                                     "{\"do\":\"audio\",\"freq\":440,\"seconds\":1.5},"
                                     "{\"do\":\"video\",\"file\":\"" +
                                     testing::video_fixture("block-320x240.h264") +
                                     "\",\"send_format\":false,\"frames\":60},"
                                     "{\"do\":\"sleep\",\"seconds\":2.6},{\"do\":\"close\"}]"});
        auto recorder = std::make_shared<Recorder>();
        start(phone, context(), {.recorder = recorder});
        // The format has to be known before the recording starts. The phone's one-second pause
        // leaves room for both before the first frame.
        ASSERT_TRUE(stream_format_known(5s));
        Settings settings;
        settings.captures_dir = (dir_ / "captures").string();
        settings.capture_format = container;
        auto started = start_recording(settings, slot_, *recorder, key_frame_asker());
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        ASSERT_TRUE(phone.wait_for("video_end", std::nullopt, 10s));
        // The event tells that the phone has sent its last frame, not that the session has handled
        // it; the pause lets the rest arrive.
        std::this_thread::sleep_for(300ms);
        stop_recording(*recorder);
        std::vector<fs::path> saved;
        wait_until(
            [&] {
                auto got = collect_finished_recordings(*recorder);
                // Results are gathered over all polls, so the size check below would also notice a
                // second file.
                saved.insert(saved.end(), got.begin(), got.end());
                return !saved.empty();
            },
            10s);
        // The phone stays connected for a while after the video, so the recording was ended by
        // stop_recording and not by the session. Joining is also needed for the next round: start
        // assigns a new thread, which a still joinable one wouldn't survive.
        session_thread_.join();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].extension(), container == CaptureFormat::Mkv ? ".mkv" : ".mp4");
        auto info = discover(saved[0]);
        EXPECT_NE(info.text.find("video/x-h264"), std::string::npos) << info.text;
        EXPECT_NE(info.text.find("Width: 320"), std::string::npos);
        EXPECT_NE(info.text.find("Height: 240"), std::string::npos);
        EXPECT_NE(info.text.find("audio/mpeg, mpegversion=(int)4"), std::string::npos);
        EXPECT_NE(info.text.find("Sample rate: 48000"), std::string::npos);
        EXPECT_NE(info.text.find("Channels: 1"), std::string::npos);
        // 60 frames at 30 per second are 2.0 s, with one frame of tolerance. A file that ended
        // with the sound would show about 1.5 s.
        EXPECT_NEAR(info.duration_s, 2.0, 1.0 / 30) << info.text;
        // The recording asks for one key frame and does not repeat the request.
        EXPECT_EQ(phone.events("key_frame_request").size(), 1u);
    }
}

TEST_F(SessionMediaTest, FormatChangesAndTheSessionEndStopRecordings) {
    const std::string video = testing::video_fixture("block-320x240.h264");
    FakePhone phone({.scenario = "[{\"do\":\"greet\"},"
                                 "{\"do\":\"stream_format\",\"width\":320,\"height\":240},"
                                 "{\"do\":\"sleep\",\"seconds\":0.8},"
                                 "{\"do\":\"video\",\"file\":\"" + video + "\",\"send_format\":false,\"loop\":true},"
                                 "{\"do\":\"sleep\",\"seconds\":0.6},"
                                 "{\"do\":\"stream_format\",\"width\":320,\"height\":240,\"fps\":15},"
                                 "{\"do\":\"sleep\",\"seconds\":0.6},"
                                 "{\"do\":\"stream_format\",\"width\":640,\"height\":480},"
                                 "{\"do\":\"sleep\",\"seconds\":1.5},{\"do\":\"close\"}]"});
    auto recorder = std::make_shared<Recorder>();
    start(phone, context(), {.recorder = recorder});
    ASSERT_TRUE(stream_format_known(5s));
    Settings settings;
    settings.captures_dir = (dir_ / "captures").string();
    ASSERT_TRUE(start_recording(settings, slot_, *recorder, key_frame_asker()).ok());
    // Read while the recording runs, because the status is empty once it has stopped and the
    // notice below needs the file name.
    auto first = recording_status(*recorder)->first;

    // The frame-rate change keeps it; the size change stops it.
    auto fps_changed = [&] {
        for (auto& f : phone.sent(16))
            if (f["json"]["fps"] == 15) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(fps_changed, 5s));
    // The phone waits 0.6 s between the two format changes. Checking 0.2 s after the first one
    // gives the session time to handle it, yet stays ahead of the size change.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(recording_status(*recorder).has_value());
    ASSERT_TRUE(wait_until([&] { return !recording_status(*recorder).has_value(); }, 5s));
    // The notice is read after the file was collected, since its text reports the file as saved.
    ASSERT_TRUE(wait_until([&] { return !collect_finished_recordings(*recorder).empty(); }, 10s));
    EXPECT_EQ(take_recording_notice(*recorder),
              std::optional<std::string>("Recording stopped because the video format changed. Saved " +
                                         first.filename().string() + "."));

    // A second recording ends with the session.
    ASSERT_TRUE(start_recording(settings, slot_, *recorder, key_frame_asker()).ok());
    auto second = recording_status(*recorder)->first;
    session_thread_.join();
    // No waiting here: the recording has been stopped by the time run_session returns. Writing the
    // file out can still take longer, hence the wait below.
    EXPECT_FALSE(recording_status(*recorder).has_value());
    ASSERT_TRUE(wait_until([&] { return !collect_finished_recordings(*recorder).empty(); }, 10s));
    EXPECT_EQ(take_recording_notice(*recorder),
              std::optional<std::string>("Recording stopped because the phone disconnected. Saved " +
                                         second.filename().string() + "."));
    // Video runs for about 1.2 s before the size change, and the phone stays for 1.5 s after it.
    // The limits are well below that because starting a recording and finishing the first one take
    // time too.
    EXPECT_GT(discover(first).duration_s, 0.5);
    EXPECT_GT(discover(second).duration_s, 0.3);
}

}  // namespace
}  // namespace glimmerframe
