/*
 * Checks capture naming, listing and folder choice on temporary directories, then drives the
 * recorder through real GStreamer pipelines. Timing tests hand the recorder a pipeline whose app
 * sinks return the buffers it pushed, so timestamps and silence can be compared number by number.
 * Later tests record a fixture stream through start_recording or a hand-built pipeline, then
 * inspect the file, the log and the notice. A recording follows one path: start or adopt it, push
 * packets from a key frame on, stop it, then let collect_all wait for the background finishers.
 * Saved paths, and the notices naming them, are read only after that wait.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "media/capture_files.h"
#include "helpers/log_capture.h"
#include "helpers/peak_memory.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "base/process.h"
#include "media/recorder_pipeline.h"

using namespace glimmerframe;
using glimmerframe::testing::LogCapture;
namespace fs = std::filesystem;
using glimmerframe::testing::TempDir;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

namespace {

// Sets an environment variable for one scope.
struct EnvVar {
    std::string name;
    // Empty when the variable was not set before, so that the destructor can tell "unset" from
    // "set to an empty string".
    std::optional<std::string> old;
    EnvVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
        // The old value is copied before the variable changes, because the pointer from getenv
        // need not stay valid after setenv or unsetenv.
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvVar() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

// Builds the time point from local wall-clock fields, because capture names show local time. The
// expected names therefore hold in whatever time zone the tests run.
std::chrono::system_clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving applies on that date. A fixed
    // 0 would shift the hour by one for dates in summer time.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Creates the file with one byte, then sets both its access and modification time to a whole
// second. The temporary stream is closed at the end of its statement, so the write can't move the
// time afterwards.
void touch(const fs::path& p, std::time_t mtime) {
    std::ofstream(p) << "x";
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

class GstTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, as GStreamer has to be initialised before
    // elements or pipelines are made.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

StreamFormat format_of(std::string codec, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                       std::uint32_t rotation = 0, bool mirror = false) {
    StreamFormat f;
    f.codec = std::move(codec);
    f.width = w;
    f.height = h;
    f.fps = fps;
    f.rotation = rotation;
    f.mirror = mirror;
    return f;
}

// Waits for the recorder's finishers; returns the saved paths.
std::vector<fs::path> collect_all(Recorder& recorder) {
    // Gathers paths over several polls, since finishers can end at different moments. A failed or
    // empty recording adds no path, so an empty result doesn't mean that nothing was stopped. On
    // timeout the paths found so far are returned without a test failure, which leaves the check
    // to the caller.
    std::vector<fs::path> out;
    glimmerframe::testing::wait_until(
        [&] {
            auto got = collect_finished_recordings(recorder);
            out.insert(out.end(), got.begin(), got.end());
            return !finishers_pending(recorder);
        },
        milliseconds(15000));
    return out;
}

}  // namespace

// ---- Names and listing ----

TEST(CaptureNamesTest, SameSecondGetsNumberedNamesAndNothingIsOverwritten) {
    TempDir d("gf-capture");
    auto t = local_time(2025, 3, 7, 18, 5, 9);
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // Each call creates the file it names, so the next call with the same second finds that
        // name taken and counts on. The first name has no number and the second gets "(2)".
        auto p = unique_capture_path(d.path(), "mp4", t);
        ASSERT_TRUE(p.ok()) << p.error().to_string();
        EXPECT_TRUE(fs::is_regular_file(*p));  // reserved
        names.push_back(p->filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Glimmer Frame 2025-03-07 18.05.09.mp4",
                                               "Glimmer Frame 2025-03-07 18.05.09 (2).mp4",
                                               "Glimmer Frame 2025-03-07 18.05.09 (3).mp4"}));

    // A dangling link is not written through: its name is taken too.
    fs::create_symlink(d.path() / "elsewhere", d.path() / "Glimmer Frame 2025-03-07 18.05.09.jpg");
    // The three mp4 files don't affect this count: only the link occupies the plain jpg name, so
    // the answer is "(2)" and not "(4)".
    auto p = unique_capture_path(d.path(), "jpg", t);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->filename(), "Glimmer Frame 2025-03-07 18.05.09 (2).jpg");
    // fs::exists follows links, so a file created through the dangling link would show up here.
    EXPECT_FALSE(fs::exists(d.path() / "elsewhere"));

    auto missing = unique_capture_path(d.path() / "no-such-folder", "mp4", t);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos);
}

// The prefix must match in case, while the extension may be in either case and decides the kind.
// Nothing is required between the two, so "Glimmer Frame .png" counts. A name that isn't valid
// UTF-8 is left out.
TEST(CaptureNamesTest, ReadCaptureEntryFilter) {
    TempDir d("gf-capture");
    struct Case {
        std::string name;
        // No value means that the entry must be left out of the listing.
        std::optional<CaptureKind> kind;
    };
    const Case cases[] = {
        {"Glimmer Frame 2025-03-07 18.05.09.mp4", CaptureKind::Recording},
        {"Glimmer Frame 2025-03-07 18.05.09 (2).MKV", CaptureKind::Recording},
        {"Glimmer Frame 2025-03-07 18.05.09.MP4", CaptureKind::Recording},
        {"Glimmer Frame 2025-03-07 18.05.09.jpeg", CaptureKind::Snapshot},
        {"Glimmer Frame .png", CaptureKind::Snapshot},
        {"Glimmer Frame x.jpg", CaptureKind::Snapshot},
        {"Glimmer Frame 2025-03-07 18.05.09.txt", std::nullopt},
        {"glimmer frame 2025-03-07 18.05.09.mp4", std::nullopt},
        {"Glimmer Frame ", std::nullopt},
        {"Glimmer Frame 2025", std::nullopt},
        {"Glimmer Frame 2025.mp4.incomplete", std::nullopt},
        {"Glimmer Frame \xff.mp4", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        touch(d.path() / c.name, 1000);
        auto e = read_capture_entry(fs::directory_entry(d.path() / c.name));
        // This has to stop the test on a mismatch, since the lines below dereference both
        // optionals.
        ASSERT_EQ(e.has_value(), c.kind.has_value());
        if (!e) continue;
        EXPECT_EQ(e->kind, *c.kind);
        EXPECT_EQ(e->path, d.path() / c.name);
        EXPECT_EQ(std::chrono::system_clock::to_time_t(e->modified), 1000);
    }
    // A link is listed with its own time, even when it dangles.
    fs::create_symlink(d.path() / "gone", d.path() / "Glimmer Frame link.mp4");
    auto link = read_capture_entry(fs::directory_entry(d.path() / "Glimmer Frame link.mp4"));
    ASSERT_TRUE(link.has_value());
    // The link was created just now, so its own time is far later than the 1000 seconds given to
    // the other files.
    EXPECT_GT(std::chrono::system_clock::to_time_t(link->modified), 1000);
}

// The sort has to be stable. Time 30 belongs to b and d, 20 to c, and 10 to a and e. Within each
// equal pair the input order stays, which gives "bdcae".
TEST(CaptureNamesTest, SortNewestFirstKeepsOrderOfEqualTimes) {
    auto at = [](int s) { return std::chrono::system_clock::from_time_t(s); };
    std::vector<CaptureEntry> entries = {
        {"a", at(10), CaptureKind::Recording}, {"b", at(30), CaptureKind::Snapshot},
        {"c", at(20), CaptureKind::Recording}, {"d", at(30), CaptureKind::Recording},
        {"e", at(10), CaptureKind::Snapshot},
    };
    sort_capture_entries(entries);
    std::string order;
    for (auto& e : entries) order += e.path.string();
    EXPECT_EQ(order, "bdcae");
}

TEST(CaptureNamesTest, FoldersFromSettings) {
    TempDir d("gf-capture");
    // Both variables are fixed for the test so that the default folders come out below the
    // temporary directory and not in the home of whoever runs it.
    EnvVar home("HOME", d.path().string());
    EnvVar config("XDG_CONFIG_HOME", std::nullopt);
    Settings s;
    struct Case {
        std::optional<std::string> captures_dir;
        fs::path recordings, snapshots;
    };
    // Missing or blank text selects the defaults, where recordings and snapshots have separate
    // folders. Other text is used for both exactly as typed, so the spaces around " /x/caps " stay
    // part of the path.
    const Case cases[] = {
        {std::nullopt, d.path() / "Videos" / "Glimmer Frame", d.path() / "Pictures" / "Glimmer Frame"},
        {"   ", d.path() / "Videos" / "Glimmer Frame", d.path() / "Pictures" / "Glimmer Frame"},
        {" /x/caps ", " /x/caps ", " /x/caps "},
        {"/x/caps", "/x/caps", "/x/caps"},
    };
    for (const auto& c : cases) {
        s.captures_dir = c.captures_dir;
        EXPECT_EQ(recordings_dir(s), c.recordings);
        EXPECT_EQ(snapshots_dir(s), c.snapshots);
    }
}

TEST(CaptureNamesTest, LaunchDescriptionMapsFormatToFixedNames) {
    // A rotation of 450 degrees is reduced to 450 - 360 = 90, and the mirror flag turns "rotate"
    // into "flip-rotate".
    auto desc = recording_launch_description(format_of("hevc", 640, 480, 30, 450, true), CaptureFormat::Mkv, "avenc_aac");
    EXPECT_EQ(desc,
              "appsrc name=src is-live=true format=time caps=video/x-h265,stream-format=byte-stream,alignment=au ! "
              "h265parse ! taginject tags=\"image-orientation=flip-rotate-90\" ! matroskamux name=mux ! filesink "
              "name=file buffer-mode=unbuffered appsrc name=asrc is-live=true format=time "
              "caps=audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! audioconvert ! avenc_aac ! "
              "aacparse ! mux.");
    // Any codec text other than "hevc" records as H.264; no sound part without an encoder.
    auto plain = recording_launch_description(format_of("h264; rm -rf", 640, 480, 30), CaptureFormat::Mp4, std::nullopt);
    EXPECT_EQ(plain,
              "appsrc name=src is-live=true format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
              "h264parse ! taginject tags=\"image-orientation=rotate-0\" ! mp4mux name=mux fragment-duration=1000 ! "
              "filesink name=file buffer-mode=unbuffered");
}

// ---- Recorder timing, observed through appsink ----

namespace {

// One buffer as it reached an app sink. Times are microseconds from the start of the recording,
// cut down from GStreamer's nanoseconds.
struct Pushed {
    std::uint64_t pts_us, duration_us, bytes;
    // Set for a frame that depends on earlier ones, so a key frame has it clear.
    bool delta;
    // True when the bytes are all zero, which tells filled-in silence from the non-zero packets
    // that tone makes.
    bool silent;
};

// A Recording over "appsrc ! appsink" branches, so every buffer the recorder
// pushes can be read back with its times.
class TimingRecorder {
public:
    explicit TimingRecorder(bool with_audio, std::uint32_t fps = 30) {
        // With sync=false the sink hands buffers over at once instead of waiting for their
        // playback time. With wait-on-eos=false the end of the stream passes without the samples
        // having been pulled first, so finishing a recording doesn't depend on the test draining
        // the sinks.
        std::string desc = "appsrc name=src format=time ! appsink name=vsink sync=false wait-on-eos=false";
        if (with_audio) desc += " appsrc name=asrc format=time ! appsink name=asink sync=false wait-on-eos=false";
        GstElement* p = gst_parse_launch(desc.c_str(), nullptr);
        Recording r;
        // The file a finished recording is checked for; nothing is written to it.
        r.path = dir_.path() / "unused.mp4";
        std::ofstream(r.path) << "";
        r.format = format_of("h264", 320, 240, fps);
        r.started = std::chrono::steady_clock::now();
        r.pipeline.reset(p);
        // gst_bin_get_by_name returns a new reference, which the recording's smart pointer takes
        // over. The sinks looked up below are held as plain pointers instead and are released in
        // the destructor.
        r.video_src.reset(gst_bin_get_by_name(GST_BIN(p), "src"));
        if (with_audio) r.audio_src.reset(gst_bin_get_by_name(GST_BIN(p), "asrc"));
        vsink_ = gst_bin_get_by_name(GST_BIN(p), "vsink");
        asink_ = with_audio ? gst_bin_get_by_name(GST_BIN(p), "asink") : nullptr;
        // The pipeline is put into the playing state before the recorder adopts it, because no
        // start_recording call does so here.
        gst_element_set_state(p, GST_STATE_PLAYING);
        adopt_recording(recorder, std::move(r));
    }
    // Stopping is harmless when the test has already done it. The wait for the finishers matters
    // because dir_ is destroyed before recorder, and a finisher still running could then look for
    // a file that has gone with its folder.
    ~TimingRecorder() {
        stop_recording(recorder);
        collect_all(recorder);
        if (vsink_) gst_object_unref(vsink_);
        if (asink_) gst_object_unref(asink_);
    }
    std::vector<Pushed> video() { return drain(vsink_); }
    fs::path path() const { return dir_.path() / "unused.mp4"; }
    std::vector<Pushed> audio() { return asink_ ? drain(asink_) : std::vector<Pushed>{}; }

    Recorder recorder;

private:
    // Takes the samples that arrived since the last call. It ends when none comes for 200 ms or
    // the stream has ended, so a later call returns only newer buffers.
    static std::vector<Pushed> drain(GstElement* sink) {
        std::vector<Pushed> out;
        while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND)) {
            GstBuffer* b = gst_sample_get_buffer(s);
            GstMapInfo map;
            gst_buffer_map(b, &map, GST_MAP_READ);
            bool silent = std::all_of(map.data, map.data + map.size, [](std::uint8_t v) { return v == 0; });
            out.push_back({GST_BUFFER_PTS(b) / 1000, GST_BUFFER_DURATION(b) / 1000, map.size,
                           GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT) != 0, silent});
            // The buffer belongs to the sample, so it must be unmapped before the sample is
            // released.
            gst_buffer_unmap(b, &map);
            gst_sample_unref(s);
        }
        return out;
    }
    TempDir dir_{"gf-capture"};
    GstElement* vsink_ = nullptr;
    GstElement* asink_ = nullptr;
};

// The timing pipelines have no parser or muxer, so one small payload can stand for key frames and
// other frames alike. The key flag passed along with it makes the difference.
const std::vector<std::uint8_t> kFrame = {0, 0, 0, 1, 9, 0xf0};
// Fills a packet with a non-zero byte so that drain doesn't take it for silence. At 48 kHz, 16-bit
// mono, 960 bytes are 480 samples or 10 ms.
std::vector<std::uint8_t> tone(std::size_t bytes) { return std::vector<std::uint8_t>(bytes, 0x11); }
// Far from zero, so a recorder that forgot to subtract the time base would fail the timing checks.
constexpr std::uint64_t kBase = 5'000'000;  // the phone's clock at the first key frame

}  // namespace

TEST_F(GstTest, VideoStartsAtTheFirstKeyFrame) {
    TimingRecorder t(false, 0);
    record_video_packet(t.recorder, false, kBase - 66'000, kFrame);  // before any key frame: dropped
    record_audio(t.recorder, kBase - 10'000, tone(960));             // no audio branch, no key: ignored
    // This key frame sets the time base: kBase becomes time 0, and the frame a second later gets
    // 1,000,000 us.
    record_video_packet(t.recorder, true, kBase, kFrame);
    record_video_packet(t.recorder, false, kBase + 1'000'000, kFrame);
    // One microsecond before the base would wrap to a huge unsigned number if it were simply
    // subtracted.
    record_video_packet(t.recorder, false, kBase - 1, kFrame);  // behind the time base: time 0
    record_audio(t.recorder, kBase + 10'000, tone(960));       // no audio branch: ignored
    auto v = t.video();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].pts_us, 0u);
    EXPECT_FALSE(v[0].delta);
    EXPECT_EQ(v[0].duration_us, 1'000'000u);  // fps 0 counts as 1
    EXPECT_EQ(v[1].pts_us, 1'000'000u);
    EXPECT_TRUE(v[1].delta);
    EXPECT_EQ(v[2].pts_us, 0u);
    EXPECT_TRUE(t.audio().empty());
}

TEST_F(GstTest, SoundIsKeptInStepWithSilence) {
    TimingRecorder t(true);
    record_audio(t.recorder, kBase + 10'000, tone(960));  // before the first key frame: dropped
    record_video_packet(t.recorder, true, kBase, kFrame);
    record_audio(t.recorder, kBase - 10'000, tone(960));       // older than the time base: dropped
    // The gap is filled in pieces of at most one second. 2.5 s become 96,000, 96,000 and 48,000
    // bytes of zeros, as one second is 48,000 samples of 2 bytes.
    record_audio(t.recorder, kBase + 2'500'000, tone(960));    // a 2.5 s gap
    // The previous packet ends at 2,510,000 us, so this one starts 4 ms too early. It is kept
    // whole and placed at that end, which moves the end to 2,520,000.
    record_audio(t.recorder, kBase + 2'506'000, tone(960));    // 4 ms behind: moved to the end
    record_audio(t.recorder, kBase + 2'520'000, tone(960));    // on time
    // The track now ends at 2,530,000 us and this packet starts 6 ms before that. The limit for
    // moving a packet therefore lies between 4 and 6 ms.
    record_audio(t.recorder, kBase + 2'524'000, tone(960));    // 6 ms behind: dropped
    auto a = t.audio();
    struct Want {
        std::uint64_t pts, duration, bytes;
        bool silent;
    };
    const Want want[] = {
        {0, 1'000'000, 96'000, true},        {1'000'000, 1'000'000, 96'000, true},
        {2'000'000, 500'000, 48'000, true},  {2'500'000, 10'000, 960, false},
        {2'510'000, 10'000, 960, false},     {2'520'000, 10'000, 960, false},
    };
    ASSERT_EQ(a.size(), std::size(want));
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].pts_us, want[i].pts);
        EXPECT_EQ(a[i].duration_us, want[i].duration);
        EXPECT_EQ(a[i].bytes, want[i].bytes);
        EXPECT_EQ(a[i].silent, want[i].silent);
    }
}

TEST_F(GstTest, ClockJumpsAreNotFilledWithSilence) {
    TimingRecorder t(true);
    record_video_packet(t.recorder, true, kBase, kFrame);
    // Ten minutes ahead: the sound track skips ahead rather than queueing
    // ten minutes of zeros.
    record_audio(t.recorder, kBase + 600'000'000, tone(960));
    // Times that overflow GStreamer's nanoseconds are dropped, not fatal.
    record_video_packet(t.recorder, false, UINT64_MAX, kFrame);
    // The value fits 64 bits as microseconds, but not once it is multiplied by 1000 for
    // nanoseconds.
    record_audio(t.recorder, UINT64_MAX - 5, tone(960));
    auto a = t.audio();
    // A single buffer shows both that no silence was put before the jump and that the overflowing
    // packet was dropped.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].pts_us, 600'000'000u);
    EXPECT_FALSE(a[0].silent);
    EXPECT_EQ(t.video().size(), 1u);
}

// When no sound arrives, the video drives the silence. It stays some way behind the newest frame,
// which leaves room for late sound packets, and only the stop closes the remaining distance.
TEST_F(GstTest, SilenceTrailsTheVideoAndReachesItsEndAtTheStop) {
    auto t = std::make_unique<TimingRecorder>(true);
    // 2.5 s of video at 30 fps and no sound at all.
    for (int i = 0; i <= 75; ++i) record_video_packet(t->recorder, i == 0, kBase + i * 33'333ull, kFrame);
    auto a = t->audio();
    ASSERT_FALSE(a.empty());
    std::uint64_t end = 0;
    for (auto& b : a) {
        EXPECT_TRUE(b.silent);
        EXPECT_LE(b.duration_us, 1'000'000u);
        EXPECT_EQ(b.pts_us, end);  // contiguous
        end = b.pts_us + b.duration_us;
    }
    // The last of the 76 frames is at 2,499,975 us. Silence trails it by 300 ms, so it may end at
    // 2,199,975 at the latest. The lower bound allows one more frame interval, and the 20 us above
    // allow for rounding to whole samples of about 20.8 us.
    const std::uint64_t last_video = 75 * 33'333ull;
    EXPECT_LE(end, last_video - 300'000 + 20);
    EXPECT_GE(end, last_video - 300'000 - 33'333);

    stop_recording(t->recorder);
    // The earlier drain emptied the sink, so this holds only what the stop added. The sound must
    // now reach the end of the last frame: 2,499,975 + 33,333 = 2,533,308 us.
    auto rest = t->audio();
    ASSERT_FALSE(rest.empty());
    // Filled to the video's end, give or take the last sample.
    EXPECT_GE(rest.back().pts_us + rest.back().duration_us, last_video + 33'333);
    EXPECT_LE(rest.back().pts_us + rest.back().duration_us, last_video + 33'333 + 20);
}

TEST_F(GstTest, FormatChangesAndStopsWithoutARecording) {
    {
        TimingRecorder t(false);
        record_video_packet(t.recorder, true, kBase, kFrame);
        check_stream_format(t.recorder, format_of("h264", 320, 240, 15));  // frame rate only
        EXPECT_TRUE(recording_status(t.recorder).has_value());
    }
    // Each variant differs from the running 320x240 H.264 stream in a single field: rotation,
    // mirroring, width, height or codec. Any one of these is enough to end the recording, while
    // the frame rate above is not.
    for (const auto& changed : {format_of("h264", 320, 240, 30, 90), format_of("h264", 320, 240, 30, 0, true),
                                format_of("h264", 640, 240, 30), format_of("h264", 320, 480, 30),
                                format_of("hevc", 320, 240, 30)}) {
        TimingRecorder t(false);
        record_video_packet(t.recorder, true, kBase, kFrame);
        check_stream_format(t.recorder, changed);
        EXPECT_FALSE(recording_status(t.recorder).has_value());
        // The format change has already stopped the recording, so no stop call is needed before
        // waiting for the finisher.
        EXPECT_EQ(collect_all(t.recorder), std::vector<fs::path>{t.path()});
        EXPECT_EQ(take_recording_notice(t.recorder),
                  std::optional<std::string>("Recording stopped because the video format changed. Saved unused.mp4."));
    }

    // No recording: nothing happens, not even a notice.
    Recorder empty;
    stop_recording(empty, "the phone disconnected");
    check_stream_format(empty, format_of("hevc", 1, 1, 1));
    EXPECT_TRUE(collect_finished_recordings(empty).empty());
    EXPECT_FALSE(take_recording_notice(empty).has_value());
}

// ---- Real recordings ----

namespace {

struct Discovered {
    std::string text;
    bool ok = false;
    double duration_s = 0;
};

// Reads a file's streams and length with the gst-discoverer-1.0 program, independently of the
// recorder's own code. If the program can't be run, ok stays false and the text empty. If no
// duration is printed, the length stays 0.
Discovered discover(const fs::path& file) {
    Discovered d;
    auto r = run_program({"gst-discoverer-1.0", "-v", file.string()}, std::chrono::seconds(30));
    if (!r.ok()) return d;
    // The text is stored before it is searched because the match results point into this string.
    d.text = r->out;
    d.ok = r->exit_status == 0;
    std::smatch m;
    // The fraction is matched as digits and read back behind "0.", which keeps its leading zeros:
    // "0:00:02.033000000" gives 2 + 0.033 = 2.033 seconds.
    if (std::regex_search(d.text, m, std::regex(R"(Duration: (\d+):(\d+):(\d+)\.(\d+))")))
        d.duration_s = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]) +
                       std::stod("0." + m[4].str());
    return d;
}

// Plays `pipeline` (its video source named "src") as the recorder's
// running recording of a 320x240 H.264 stream.
void play_video_recording(Recorder& recorder, GstElement* pipeline, const fs::path& path) {
    Recording r;
    r.path = path;
    r.format = format_of("h264", 320, 240, 30);
    // The recording owns the pipeline from here on, so it is also released when the state change
    // below fails and the function returns early.
    r.pipeline.reset(pipeline);
    r.video_src.reset(gst_bin_get_by_name(GST_BIN(pipeline), "src"));
    // An ASSERT leaves only this helper, not the calling test. In that case the recorder has no
    // recording.
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    adopt_recording(recorder, std::move(r));
}

// Feeds the fixture's 60 frames (2 s at 30 fps) and 10 ms sine packets
// from the phone clock, the way the session hands them over.
void feed_stream(Recorder& recorder, bool with_sound) {
    auto units = glimmerframe::testing::load_access_units(
        glimmerframe::testing::video_fixture("block-320x240.h264"), "h264");
    // A failed ASSERT returns from this helper only, so the calling test runs on with nothing fed.
    ASSERT_EQ(units.size(), 60u);
    // Time of the next sound packet in microseconds since the stream's start. Both this and the
    // frame times start again on each call, so feeding twice repeats the same two seconds.
    std::uint64_t next_audio = 0;
    // Counts samples across packets, which keeps the sine wave continuous where one packet meets
    // the next.
    std::size_t n = 0;
    for (auto& u : units) {
        // The frame goes in before its sound, because sound that arrives before the first key
        // frame is dropped.
        record_video_packet(recorder, u.key, kBase + u.ts_us, u.bytes);
        // Sends the packets that start no later than the end of this frame. For the first frame at
        // time 0 these are the ones at 0, 10, 20 and 30 ms.
        while (with_sound && next_audio <= u.ts_us + 33'333) {
            std::vector<std::uint8_t> pcm;
            for (int i = 0; i < 480; ++i, ++n) {
                auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * n / 48000.0));
                // Each sample is split into two bytes, low byte first, to match the S16LE format
                // in the pipeline's caps.
                pcm.push_back(static_cast<std::uint8_t>(s & 0xff));
                pcm.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
            }
            record_audio(recorder, kBase + next_audio, pcm);
            next_audio += 10'000;
        }
    }
}

}  // namespace

TEST_F(GstTest, RecordsPlayableFilesWithSound) {
    for (auto container : {CaptureFormat::Mp4, CaptureFormat::Mkv}) {
        SCOPED_TRACE(container == CaptureFormat::Mkv ? "mkv" : "mp4");
        TempDir d("gf-capture");
        Settings settings;
        // Neither folder exists yet, so the start has to create both levels.
        settings.captures_dir = (d.path() / "new" / "folder").string();
        settings.capture_format = container;
        Recorder recorder;
        int key_requests = 0;
        LogCapture log;
        auto started = start_recording(settings, LiveStream{format_of("h264", 320, 240, 30), true}, recorder,
                                       [&] { ++key_requests; });
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        // A recording can only begin at a key frame, so the start asks for one through the
        // callback instead of waiting for the next to come by itself.
        EXPECT_EQ(key_requests, 1);
        auto status = recording_status(recorder);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->first.parent_path(), d.path() / "new" / "folder");
        EXPECT_EQ(status->first.extension(), container == CaptureFormat::Mkv ? ".mkv" : ".mp4");
        EXPECT_TRUE(log.contains("recording to " + status->first.string()));

        // The refused second start must leave the running recording alone. The frames fed below
        // still end up in the first file.
        auto again = start_recording(settings, LiveStream{format_of("h264", 320, 240, 30), true}, recorder, {});
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().to_string(), "already recording");

        feed_stream(recorder, true);
        stop_recording(recorder);
        auto saved = collect_all(recorder);
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0], status->first);
        EXPECT_FALSE(take_recording_notice(recorder).has_value());  // the user's own stop says nothing
        EXPECT_TRUE(log.contains("recording saved: " + saved[0].string()));

        auto info = discover(saved[0]);
        ASSERT_TRUE(info.ok) << info.text;
        EXPECT_NE(info.text.find("video/x-h264"), std::string::npos);
        EXPECT_NE(info.text.find("Width: 320"), std::string::npos);
        EXPECT_NE(info.text.find("Height: 240"), std::string::npos);
        EXPECT_NE(info.text.find("audio/mpeg, mpegversion=(int)4"), std::string::npos) << info.text;
        EXPECT_NE(info.text.find("Sample rate: 48000"), std::string::npos);
        EXPECT_NE(info.text.find("Channels: 1"), std::string::npos);
        // 60 frames at 30 fps last 2 seconds. The tolerance of 0.034 s is just over one frame
        // interval of 0.0333 s.
        EXPECT_NEAR(info.duration_s, 2.0, 0.034) << info.text;
        // A player reads the same length and lands where it seeks.
        auto seek = glimmerframe::testing::seek_recording(saved[0].string(), 1.5);
        ASSERT_TRUE(seek.has_value());
        EXPECT_NEAR(seek->duration_s, 2.0, 0.034);
        EXPECT_NEAR(seek->landed_s, 1.5, 0.034);
    }
}

// What a hard kill leaves on disk, taken as a copy while the recording runs:
// an MP4 plays up to its last written fragment (an MKV up to its last
// cluster), and the finished file is whole.
TEST_F(GstTest, RunningRecordingPlaysUpToItsLastFragment) {
    for (auto container : {CaptureFormat::Mp4, CaptureFormat::Mkv}) {
        SCOPED_TRACE(container == CaptureFormat::Mkv ? "mkv" : "mp4");
        TempDir d("gf-capture");
        Settings settings;
        settings.captures_dir = d.path().string();
        settings.capture_format = container;
        Recorder recorder;
        ASSERT_TRUE(start_recording(settings, LiveStream{format_of("h264", 320, 240, 30), false}, recorder, {}).ok());
        // The path is read while the recording runs, because the status is empty after a stop.
        const fs::path file = recording_status(recorder)->first;
        feed_stream(recorder, false);
        const fs::path copy = d.path() / ("killed" + file.extension().string());
        std::optional<glimmerframe::testing::PlayedVideo> played;
        glimmerframe::testing::wait_until(
            [&] {
                // The muxer writes on GStreamer's own threads, after feed_stream has returned.
                // Each poll therefore takes a new copy over the old one until the first second has
                // reached the disk.
                fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
                played = glimmerframe::testing::play_recording(copy.string());
                return played && played->last_s >= 0.9;
            },
            10s);
        ASSERT_TRUE(played.has_value()) << "the running recording does not play";
        EXPECT_GE(played->last_s, 0.9);  // the first second's fragment at least
        stop_recording(recorder);
        ASSERT_EQ(collect_all(recorder).size(), 1u);
        auto whole = glimmerframe::testing::play_recording(file.string());
        ASSERT_TRUE(whole.has_value());
        // A copy of a running file may lack its tail, but after a proper stop all 60 fed frames
        // have to be there.
        EXPECT_EQ(whole->frames, 60u);
    }
}

TEST_F(GstTest, RotatedStreamCarriesItsOrientationToTheMuxer) {
    // GStreamer 1.22's muxers do not store the tag in the file, so the test
    // watches what reaches the muxer.
    TempDir d("gf-capture");
    Settings settings;
    settings.captures_dir = d.path().string();
    Recorder recorder;
    ASSERT_TRUE(start_recording(settings, LiveStream{format_of("h264", 320, 240, 30, 270, true), false}, recorder, {})
                    .ok());
    std::string seen;
    {
        ElementPtr mux = recording_element(recorder, "mux");
        ASSERT_NE(mux, nullptr);
        GstPad* pad = gst_element_get_static_pad(mux.get(), "video_0");
        ASSERT_NE(pad, nullptr);
        // The probe has to be in place before frames are fed, or the tag event could pass unseen.
        // The callback is a plain C function pointer, so the lambda captures nothing and gets the
        // string through its data argument.
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(ev) == GST_EVENT_TAG) {
                    GstTagList* tags = nullptr;
                    // The tag list still belongs to the event and isn't freed. The string read
                    // from it below is a copy and needs g_free.
                    gst_event_parse_tag(ev, &tags);
                    gchar* value = nullptr;
                    if (gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &value)) {
                        *static_cast<std::string*>(data) = value;
                        g_free(value);
                    }
                }
                return GST_PAD_PROBE_OK;
            },
            &seen, nullptr);
        gst_object_unref(pad);
    }
    feed_stream(recorder, false);
    stop_recording(recorder);
    // This wait also has to come before seen is read, since the probe writes it from a streaming
    // thread.
    EXPECT_EQ(collect_all(recorder).size(), 1u);
    EXPECT_EQ(seen, "flip-rotate-270");
}

// One recorder is used for both parts, which also shows that a new recording can start after an
// earlier one was stopped and collected.
TEST_F(GstTest, StopsAndTheirNotices) {
    TempDir d("gf-capture");
    Settings settings;
    settings.captures_dir = d.path().string();
    Recorder recorder;
    const LiveStream live{format_of("h264", 320, 240, 30), false};

    // Stopped before any key frame: no file and "nothing was recorded".
    ASSERT_TRUE(start_recording(settings, live, recorder, {}).ok());
    stop_recording(recorder, "the phone disconnected");
    EXPECT_TRUE(collect_all(recorder).empty());
    EXPECT_EQ(take_recording_notice(recorder),
              std::optional<std::string>("Recording stopped because the phone disconnected. Nothing was recorded."));
    // Starting reserves a file under the capture's name, so an empty folder here means that the
    // reserved file was removed again.
    EXPECT_TRUE(fs::is_empty(d.path()));

    // A size change stops a recording that has video.
    ASSERT_TRUE(start_recording(settings, live, recorder, {}).ok());
    auto path = recording_status(recorder)->first;
    feed_stream(recorder, false);
    // Only the frame rate differs from the running stream, so the recording goes on. The next call
    // changes the size and ends it.
    check_stream_format(recorder, format_of("h264", 320, 240, 60));
    EXPECT_TRUE(recording_status(recorder).has_value());
    check_stream_format(recorder, format_of("h264", 640, 480, 30));
    EXPECT_FALSE(recording_status(recorder).has_value());
    auto saved = collect_all(recorder);
    ASSERT_EQ(saved, std::vector<fs::path>{path});
    EXPECT_EQ(take_recording_notice(recorder), std::optional<std::string>("Recording stopped because the video "
                                                                          "format changed. Saved " +
                                                                          path.filename().string() + "."));
    EXPECT_TRUE(discover(path).ok);
}

// The errors are raised one at a time: no stream at all, then a stream without a video format,
// then a folder that can't be made.
TEST_F(GstTest, StartErrors) {
    TempDir d("gf-capture");
    Settings settings;
    settings.captures_dir = d.path().string();
    Recorder recorder;
    auto none = start_recording(settings, std::nullopt, recorder, {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().to_string(), "no phone is connected");
    auto no_video = start_recording(settings, LiveStream{std::nullopt, true}, recorder, {});
    ASSERT_FALSE(no_video.ok());
    EXPECT_EQ(no_video.error().to_string(), "the video hasn't started yet");

    // A regular file can't contain a folder, so creating "file/sub" fails whatever rights the test
    // runs with.
    std::ofstream(d.path() / "file") << "x";
    settings.captures_dir = (d.path() / "file" / "sub").string();
    auto bad = start_recording(settings, LiveStream{format_of("h264", 320, 240, 30), false}, recorder, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "creating " + (d.path() / "file" / "sub").string());
    EXPECT_FALSE(recording_status(recorder).has_value());
}

TEST_F(GstTest, FailedPipelineIsNotReportedAsSaved) {
    TempDir d("gf-capture");
    // The muxer writes into /dev/full: every write fails with "no space".
    Recorder recorder;
    {
        // The pipeline is built by hand because start_recording would point the sink at the
        // capture file. Here the sink writes to /dev/full, while the recording's path names a real
        // file with some content.
        GstElement* p =
            gst_parse_launch(recording_launch_description(format_of("h264", 320, 240, 30), CaptureFormat::Mkv,
                                                          std::nullopt)
                                 .c_str(),
                             nullptr);
        ASSERT_NE(p, nullptr);
        GstElement* file = gst_bin_get_by_name(GST_BIN(p), "file");
        set_string_property(file, "location", "/dev/full");
        // Releases only the reference from the lookup. The pipeline still holds the element.
        gst_object_unref(file);
        const fs::path path = d.path() / "Glimmer Frame 2025-03-07 18.05.09.mkv";
        // The content matters: a failed recording with data is kept under an ".incomplete" name,
        // while an empty one is removed.
        std::ofstream(path) << "partial";
        play_video_recording(recorder, p, path);
    }
    LogCapture log;
    // The failure stops the recording while the stream goes on.
    EXPECT_TRUE(glimmerframe::testing::wait_until(
        [&] {
            // A write error surfaces later on a GStreamer thread, so the two seconds of stream are
            // fed again at each poll until the recorder has dropped the recording.
            feed_stream(recorder, false);
            return !recording_status(recorder).has_value();
        },
        milliseconds(15000)));
    // The reason given here must not replace the notice about the failure, which is checked below.
    stop_recording(recorder, "the phone disconnected");  // nothing left to stop
    EXPECT_TRUE(collect_all(recorder).empty());
    auto notice = take_recording_notice(recorder);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->rfind("The recording failed: ", 0), 0u) << *notice;
    EXPECT_EQ(notice->find(".."), std::string::npos) << *notice;  // GStreamer's text ends with its own period
    EXPECT_NE(notice->find("kept as Glimmer Frame 2025-03-07 18.05.09.mkv.incomplete."), std::string::npos) << *notice;
    EXPECT_FALSE(fs::exists(d.path() / "Glimmer Frame 2025-03-07 18.05.09.mkv"));
    EXPECT_TRUE(fs::exists(d.path() / "Glimmer Frame 2025-03-07 18.05.09.mkv.incomplete"));
    EXPECT_TRUE(log.contains("recording failed: "));
    EXPECT_FALSE(log.contains("recording saved"));
    EXPECT_LE(log.count("recording pipeline refused a frame"), 1u);
}

// Record on a full disk. The folder is a tmpfs filled to the last byte in a
// private mount namespace; the test runs itself again there, in a fresh
// process, with GF_FULL_DISK_AT naming the folder.
TEST_F(GstTest, RecordingOnAFullDiskLeavesNoEmptyFile) {
    // The variable tells the two runs apart. Without it, this process sets up the full disk and
    // starts a copy of itself. With it, the process is that copy and goes straight to the
    // recording below.
    const char* full = std::getenv("GF_FULL_DISK_AT");
    if (!full) {
        TempDir d("gf-capture");
        // Everything the child needs is made before the fork: it only makes
        // system calls.
        const std::string filler = (d.path() / "filler").string();
        const std::string filter = "--gtest_filter=GstTest.RecordingOnAFullDiskLeavesNoEmptyFile";
        const std::string marker = "GF_FULL_DISK_AT=" + d.path().string();
        // The new environment borrows the existing strings and adds the marker. execve needs the
        // null pointer at the end of the list.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(const_cast<char*>(marker.c_str()));
        env.push_back(nullptr);
        char* const args[] = {const_cast<char*>("capture_test"), const_cast<char*>(filter.c_str()), nullptr};
        const std::vector<char> block(4096, 'x');
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child gets its own mount namespace and makes it private, so the tmpfs isn't seen
            // by the parent and goes away with the child. These calls need rights that a test
            // machine may not grant, hence the separate exit code 77, which the parent turns into
            // a skip.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", d.path().c_str(), "tmpfs", 0, "size=256k") != 0)
                ::_exit(77);
            const int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            // Writes blocks of 4096 bytes until the 256 KiB file system takes no more. The loop
            // ends when write returns 0 or an error.
            while (fill >= 0 && ::write(fill, block.data(), block.size()) > 0) {
            }
            if (fill >= 0) ::close(fill);
            ::execve("/proc/self/exe", args, env.data());
            ::_exit(78);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
        // The child's gtest result arrives as its exit code, so a failed expectation there fails
        // this test too. Code 78, for a failed execve, ends up here as well.
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run on the full disk failed (its output is above)";
        return;
    }

    Settings settings;
    settings.captures_dir = full;
    settings.capture_format = CaptureFormat::Mkv;
    Recorder recorder;
    // The start is expected to succeed even though the disk is full, because the failure only
    // comes when data is written.
    ASSERT_TRUE(start_recording(settings, LiveStream{format_of("h264", 320, 240, 30), false}, recorder, {}).ok());
    const fs::path path = recording_status(recorder)->first;
    EXPECT_TRUE(glimmerframe::testing::wait_until(
        [&] {
            feed_stream(recorder, false);
            return !recording_status(recorder).has_value();
        },
        milliseconds(15000)))
        << "the recording did not fail";
    stop_recording(recorder);
    EXPECT_TRUE(collect_all(recorder).empty());
    auto notice = take_recording_notice(recorder);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->rfind("The recording failed: ", 0), 0u) << *notice;
    // Nothing reached the file, so there is no partial recording to keep, unlike in the /dev/full
    // test, where the file had content.
    EXPECT_EQ(notice->find("kept as"), std::string::npos) << *notice;
    EXPECT_TRUE(notice->ends_with(". Nothing was recorded.")) << *notice;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(full)) left.push_back(entry.path().filename().string());
    // The filler is the only name left, so neither the reserved file nor an ".incomplete" one
    // stays behind.
    EXPECT_EQ(left, std::vector<std::string>{"filler"}) << "recorded to " << path;
}

// The captures folder deleted while recording: the muxer still finishes a
// file that nobody can reach any more, which is a failure, not a save.
TEST_F(GstTest, ARecordingLostWithItsFolderIsNotReportedAsSaved) {
    TempDir d("gf-capture");
    Settings settings;
    settings.captures_dir = (d.path() / "captures").string();
    Recorder recorder;
    ASSERT_TRUE(start_recording(settings, LiveStream{format_of("h264", 320, 240, 30), false}, recorder, {}).ok());
    const fs::path path = recording_status(recorder)->first;
    feed_stream(recorder, false);
    // The sink has the file open, so on Linux its writes go on succeeding after the name is gone.
    // The pipeline reports no error, and the loss shows only when the path is checked at the end.
    fs::remove_all(d.path() / "captures");
    LogCapture log;
    stop_recording(recorder);
    EXPECT_TRUE(collect_all(recorder).empty());
    EXPECT_EQ(take_recording_notice(recorder),
              std::optional<std::string>("The recording failed: " + path.filename().string() + " no longer exists."));
    EXPECT_TRUE(log.contains("recording failed: "));
    EXPECT_FALSE(log.contains("recording saved"));
}

// A pipeline that stops taking packets (here its sink waits an hour for the
// second frame) refuses them beyond a bound instead of holding them all.
TEST_F(GstTest, StuckPipelineRefusesPacketsBeyondItsBound) {
    Recorder recorder;
    {
        // With sync=true the sink holds a buffer until its timestamp is due. The queue takes one
        // buffer, so the packets behind it pile up in the appsrc.
        GstElement* p = gst_parse_launch(
            "appsrc name=src is-live=true format=time ! queue max-size-buffers=1 ! fakesink sync=true", nullptr);
        ASSERT_NE(p, nullptr);
        // This pipeline has no file sink, so the path is never opened for writing.
        play_video_recording(recorder, p, "/nonexistent/unused.mkv");
    }
    LogCapture log;
    // The peak must be reset first. Otherwise a higher peak from earlier in the process would hide
    // the memory used here.
    ASSERT_TRUE(glimmerframe::testing::reset_peak_rss());
    const std::uint64_t before = glimmerframe::testing::peak_rss_bytes();
    const std::vector<std::uint8_t> frame(100'000, 0x42);
    record_video_packet(recorder, true, kBase, frame);
    // These frames lie an hour after the first and 1 us apart. 600 of them at 100,000 bytes make
    // the 60 MB.
    for (int i = 1; i <= 600; ++i) record_video_packet(recorder, false, kBase + 3'600'000'000ull + i, frame);
    // 60 MB pushed; a bounded queue holds well under that.
    EXPECT_LT(glimmerframe::testing::peak_rss_bytes() - before, 40u << 20);
    ElementPtr src = recording_element(recorder, "src");
    ASSERT_TRUE(src);
    // The bound is 16 MiB. One extra frame is allowed because a packet accepted just below the
    // bound may take the level past it.
    EXPECT_LE(gst_app_src_get_current_level_bytes(GST_APP_SRC(src.get())), (16u << 20) + frame.size());
    EXPECT_GE(log.count("recording pipeline refused a frame"), 1u);
    EXPECT_LT(log.count("recording pipeline refused a frame"), 10u);  // throttled, not one a packet
    // Refusing packets is not a failure in itself: the recording goes on until it is stopped.
    EXPECT_TRUE(recording_status(recorder).has_value());
    stop_recording(recorder);
    // The paths are not checked. The call is there so that the finisher can end before the
    // recorder is destroyed.
    collect_all(recorder);
}

TEST_F(GstTest, SetStringPropertyConvertsAndDiesOnUnknownProperty) {
    GstElement* q = gst_element_factory_make("queue", nullptr);
    // The text has to be converted to the property's own type, here an unsigned integer, which is
    // why it is read back into a guint.
    set_string_property(q, "max-size-buffers", "7");
    guint n = 0;
    g_object_get(q, "max-size-buffers", &n, nullptr);
    EXPECT_EQ(n, 7u);
    GstElement* f = gst_element_factory_make("filesink", nullptr);
    // The word is an ordinary file name here and must not turn into a null pointer on the way.
    set_string_property(f, "location", "NULL");  // a file name, taken as it is
    gchar* loc = nullptr;
    g_object_get(f, "location", &loc, nullptr);
    EXPECT_STREQ(loc, "NULL");
    g_free(loc);
    // EXPECT_DEATH runs the call in a child process, so the queue is still valid here and can be
    // released below.
    EXPECT_DEATH(set_string_property(q, "no-such-property", "1"), "property 'no-such-property' of type 'GstQueue' not found");
    gst_object_unref(q);
    gst_object_unref(f);
}
