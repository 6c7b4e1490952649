// What a phone costs in memory: the fake phone (another process) streams
// over TLS on 127.0.0.1 into a session whose output is Null, and this
// process' peak resident size above its size before the session is
// reported. Two phones: one sending the 320x240 fixture as a healthy stream
// would, and a hostile one sending valid parameter sets followed by random
// 16 MiB key frames that no decoder can decode. The hostile phone is also
// recorded for 20 s while the captures strip lists the folder as the
// window does: the peak above the size just before Record, and the size
// after Stop.
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "app/runner.h"
#include "app/strip/capture_pump.h"
#include "bench_report.h"
#include "bench_session.h"
#include "engine/engine.h"
#include "helpers/engine_status_builder.h"
#include "helpers/media_helpers.h"
#include "helpers/peak_memory.h"
#include "engine/session_media.h"
#include "link/pairing.h"
#include "link/session.h"
#include "link/session_context.h"
#include "link/session_status.h"
#include "media/recorder.h"
#include "video_bench_support.h"

using namespace glimmerframe;
using namespace glimmerframe::bench;

namespace {

// Found through the source tree's path set at build time, so the working directory does not
// matter. The healthy run streams this file itself; the undecodable clip is built from it.
const fs::path kFixture = fs::path(GF_SOURCE_DIR) / "tests" / "fixtures" / "video" / "block-320x240.h264";

// The fixture's parameter sets and one 16 MiB key frame no decoder can
// decode, written into `dir`; its path.
fs::path write_undecodable_clip(const fs::path& dir) {
    // The clip goes into the session's own folder, so it is removed together with that folder.
    const fs::path clip = dir / "undecodable.h264";
    const auto frame = testing::corrupt_key_frame(kFixture.string(), (16u << 20) - 9);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the clip is complete before its path is handed out.
    std::ofstream(clip, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                                 std::streamsize(frame.size()));
    return clip;
}

// Runs one whole session on the calling thread and takes the growth of this process' peak as the
// result. `video_step` is one JSON step, spliced into the phone's script between the greeting and
// the sleep; `what` only labels the printed line.
void run_phone(benchmark::State& state, const std::string& video_step, const char* what) {
    return_large_blocks_to_the_system();  // as both programs do at their start
    gst_init(nullptr, nullptr);
    for (auto _ : state) {
        auto home = make_session_home("gf-bench-memory");
        if (!home.ok()) {
            state.SkipWithError(home.error().to_string().c_str());
            return;
        }
        const fs::path dir = home->dir;
        std::string step = video_step;
        // The clip's folder exists only from here on, so callers write the six characters @CLIP@
        // where its path belongs. A step without them, like the healthy one, passes through
        // unchanged and no clip is written.
        if (step.find("@CLIP@") != std::string::npos)
            step.replace(step.find("@CLIP@"), 6, write_undecodable_clip(dir).string());
        // Both callers send about 20 s of video beside this 25 s sleep, so the phone closes the
        // link some 5 s after the last frame.
        PhoneProcess phone = start_fake_phone((dir / "phone.log").string(),
                                              R"([{"do":"greet"},)" + step + R"(,{"do":"sleep","seconds":25},{"do":"close"}])");
        // Port 0 marks a phone that did not start; it is tested first, so pairing is tried only
        // with a running one.
        if (phone.port == 0 || !home->pair(phone.fingerprint).ok()) {
            state.SkipWithError("fake phone did not start");
            return;
        }
        auto out = start_output_pipeline(OutputTarget::null(), 1280, 720, 30, std::make_shared<PreviewSlot>(), nullptr);
        if (!out.ok()) {
            state.SkipWithError(out.error().to_string().c_str());
            return;
        }
        SessionContext context = home->context();
        LinkSlot link;
        // The home, the clip and the output pipeline are set up by now, so their memory belongs to
        // the baseline. Moving the reset above them would charge them to the session. Both
        // readings are of the peak, with no reset between them, so the later one is not below
        // `before`.
        testing::reset_peak_rss();
        const uint64_t before = testing::peak_rss_bytes();
        std::shared_ptr<SessionShared> shared;
        // run_session holds this thread until the session is over, so a second thread polls the
        // slot. The shared pointer it keeps lets the counters be read after the session has ended.
        std::thread watcher([&] {
            while (!(shared = link.get())) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        Status ended = run_session(SocketAddress::v4({127, 0, 0, 1}, uint16_t(phone.port)),
                                   session_media({.output = *out}), context, link);
        // After the join `shared` is set and no other thread writes it, so it needs no lock.
        watcher.join();
        const uint64_t grown = testing::peak_rss_bytes() - before;
        // Reaps the phone and makes sure it has finished with its log before the folder is
        // deleted.
        waitpid(phone.pid, nullptr, 0);

        state.counters["peak_mib_above_start"] = double(grown >> 20);
        state.counters["video_mib"] = double(shared->video_bytes.load() >> 20);
        state.counters["frames"] = double(shared->frames.load());
        state.counters["dropped"] = double(shared->dropped.load());
        std::printf("%s: %llu MiB of video, peak memory %llu MiB above the start; %llu frames pushed, %llu dropped, "
                    "session ended: %s  (%s)\n",
                    what, static_cast<unsigned long long>(shared->video_bytes.load() >> 20),
                    static_cast<unsigned long long>(grown >> 20),
                    static_cast<unsigned long long>(shared->frames.load()),
                    static_cast<unsigned long long>(shared->dropped.load()),
                    ended.ok() ? "without an error" : ended.error().to_string().c_str(), load_average().c_str());
        fs::remove_all(dir);
    }
}

// Rounds down to whole MiB: 2097151 bytes, one short of 2 MiB, give 1.
std::uint64_t mib(std::uint64_t bytes) { return bytes >> 20; }

// The hostile phone streams for 45 s (the video step runs beside the
// script's sleep); 3 s in, a recording starts, 20 s
// later it stops. A thread pumps the strip 30 times a second meanwhile.
void run_recording(benchmark::State& state, CaptureFormat container) {
    return_large_blocks_to_the_system();
    gst_init(nullptr, nullptr);
    for (auto _ : state) {
        auto home = make_session_home("gf-bench-recording");
        if (!home.ok()) {
            state.SkipWithError(home.error().to_string().c_str());
            return;
        }
        const fs::path dir = home->dir;
        const fs::path clip = write_undecodable_clip(dir);
        // 90 frames at 2 a second last 45 s, while the steps below take 3 + 20 + 20 = 43 s, so
        // frames should still be arriving when the last sample after Stop is taken.
        PhoneProcess phone = start_fake_phone(
            (dir / "phone.log").string(),
            R"([{"do":"greet"},{"do":"video","file":")" + clip.string() +
                R"(","loop":true,"fps":2,"frames":90},{"do":"sleep","seconds":46},{"do":"close"}])");
        if (phone.port == 0 || !home->pair(phone.fingerprint).ok()) {
            state.SkipWithError("fake phone did not start");
            return;
        }
        auto out = start_output_pipeline(OutputTarget::null(), 1280, 720, 30, std::make_shared<PreviewSlot>(), nullptr);
        if (!out.ok()) {
            state.SkipWithError(out.error().to_string().c_str());
            return;
        }
        Settings settings;
        settings.captures_dir = (dir / "captures").string();
        settings.capture_format = container;
        fs::create_directories(dir / "captures");
        // The session below is run directly; this handle supplies the recorder, shared by the
        // session and the Record and Stop calls, and is what the strip's pump works on.
        EngineHandle engine =
            assemble_engine_handle(settings, std::string("no microphone"), std::string("no identity"));
        const EngineStatus status = testing::EngineStatusBuilder().settings(settings).build();
        SessionContext context = home->context();
        LinkSlot link;

        std::atomic<bool> ended{false};
        // The strip's state lives inside this thread and nothing else touches it. Pumping goes on
        // after Stop until the session ends, so the later samples include the listing too.
        std::thread window([&] {
            StripState strip;
            HeadlessContext gui;
            while (!ended) {
                run_capture_pump(strip, engine, gui, status, StripClock::now());
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
        Status session_end;
        // The session gets its own thread here because this one has to time the recording.
        // `session_end` is written there and read only after the join.
        std::thread session([&] {
            session_end = run_session(SocketAddress::v4({127, 0, 0, 1}, uint16_t(phone.port)),
                                      session_media({.output = *out, .recorder = engine.recorder}), context, link);
            ended = true;
        });
        auto sleep_s = [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); };
        std::vector<std::uint64_t> during, after;
        sleep_s(3);
        // Taken with the stream already running, so the figures show what recording adds to a live
        // session. The peak is reset afterwards to forget anything higher from the first 3 s.
        const std::uint64_t before = testing::rss_bytes();
        testing::reset_peak_rss();
        const Status started = start_recording(settings, link, *engine.recorder, {});
        // This loop is also the recording's length: four waits of 5 s, with a sample after each.
        for (int i = 0; i < 4; ++i) {
            sleep_s(5);
            during.push_back(testing::rss_bytes());
        }
        // Read before Stop, so it covers the recording alone.
        const std::uint64_t peak = testing::peak_rss_bytes();
        stop_recording(*engine.recorder);
        for (int i = 0; i < 4; ++i) {
            sleep_s(5);
            after.push_back(testing::rss_bytes());
        }
        // The peak was not reset at Stop, so this one spans the recording and the 20 s after it. A
        // value above `peak` means that memory rose further once Stop was called.
        const std::uint64_t peak_after_stop = testing::peak_rss_bytes();
        session.join();
        window.join();
        waitpid(phone.pid, nullptr, 0);
        std::uintmax_t recorded = 0;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(dir / "captures", ec)) recorded += f.file_size(ec);

        state.counters["before_record_mib"] = double(mib(before));
        // The sizes are unsigned, so the smaller one is subtracted: with 300 MiB before and a peak
        // of 290, the result is 0 and not a huge wrapped number.
        state.counters["peak_mib_above_before_record"] = double(mib(peak - std::min(peak, before)));
        state.counters["peak_after_stop_mib_above"] = double(mib(peak_after_stop - std::min(peak_after_stop, before)));
        // The sample 20 s after Stop, which shows what is still held then.
        state.counters["last_mib_above"] = double(mib(after.back() - std::min(after.back(), before)));
        state.counters["recorded_mib"] = double(mib(recorded));
        std::printf("recording %s: %s, %llu MiB written; before Record %llu MiB; during (every 5 s)",
                    container == CaptureFormat::Mkv ? "MKV" : "MP4",
                    started.ok() ? "started" : started.error().to_string().c_str(),
                    static_cast<unsigned long long>(mib(recorded)), static_cast<unsigned long long>(mib(before)));
        for (auto v : during) std::printf(" %llu", static_cast<unsigned long long>(mib(v)));
        std::printf("; peak %llu MiB above before Record; after Stop (every 5 s)",
                    static_cast<unsigned long long>(mib(peak - std::min(peak, before))));
        for (auto v : after) std::printf(" %llu", static_cast<unsigned long long>(mib(v)));
        std::printf(" MiB; session ended %s  (%s)\n",
                    session_end.ok() ? "without an error" : session_end.error().to_string().c_str(),
                    load_average().c_str());
        // Setting GF_BENCH_KEEP to any value, even an empty one, keeps the recordings and the
        // phone's log for inspection.
        if (!std::getenv("GF_BENCH_KEEP")) fs::remove_all(dir);
    }
}

void BM_HealthyStream(benchmark::State& state) {
    run_phone(state, R"({"do":"video","file":")" + kFixture.string() + R"(","loop":true,"frames":600})",
              "healthy 320x240 stream, 20 s");
}

// 16 MiB key frames at 2 a second for 20 s: 640 MiB that never decodes.
void BM_UndecodableKeyFrames(benchmark::State& state) {
    // 40 frames at 2 a second make the 20 s; run_phone puts the clip's path in place of the
    // marker.
    run_phone(state, R"({"do":"video","file":"@CLIP@","loop":true,"fps":2,"frames":40})",
              "undecodable 16 MiB key frames, 2 a second");
}

// 20 s of recording of that phone, MP4 (the default) and MKV.
void BM_RecordingUndecodableKeyFramesMp4(benchmark::State& state) { run_recording(state, CaptureFormat::Mp4); }
void BM_RecordingUndecodableKeyFramesMkv(benchmark::State& state) { run_recording(state, CaptureFormat::Mkv); }

}  // namespace

// One iteration, as each lasts as long as the phone's script and would overwrite the counters of
// the one before. Real time is reported because the run is mostly waiting, which the main thread's
// CPU time would not show.
BENCHMARK(BM_HealthyStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_UndecodableKeyFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_RecordingUndecodableKeyFramesMp4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecordingUndecodableKeyFramesMkv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
