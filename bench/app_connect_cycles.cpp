// What connecting again and again costs the whole application: the App with
// the engine's threads, drawn headless at 30 frames a second, and a paired
// fake phone announced in a private network that greets, streams a few
// frames, sends a video frame cut short and ends the TCP stream, for every
// connection. The engine dials it again after each end. Resident memory,
// threads and descriptors are reported every 100 cycles.
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/fonts.h"
#include "bench_report.h"
#include "cycle_marks.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/mdns_lab.h"
#include "helpers/media_helpers.h"
#include "helpers/peak_memory.h"
#include "helpers/scoped_env.h"
#include "helpers/temp_dir.h"

using namespace glimmerframe;
using namespace std::chrono_literals;

namespace {

constexpr int kBlock = 100;

void BM_AppConnectCycles(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    const int blocks = int(state.range(0));
    for (auto _ : state) {
        auto lab = testkit::MdnsLab::create();  // before any engine thread starts
        if (!lab.ok()) {
            state.SkipWithError(lab.error().to_string().c_str());
            return;
        }
        testing::TempDir dir("gf-app-cycles");
        testing::PrivateHome env(dir.path());
        testing::FakePhoneOptions o;
        o.connections = 0;
        // A video frame header announcing 64 KiB, 5 bytes of it, then FIN.
        o.scenario = R"([{"do":"greet"},{"do":"video","file":")" + testing::video_fixture("block-320x240.h264") +
                     R"(","fps":15,"frames":8},{"do":"sleep","seconds":0.6},{"do":"stop_video"},)"
                     R"({"do":"raw","hex":"11000100000100000000"},{"do":"drop"}])";
        o = testkit::announced_from_peer(**lab, o);
        // The id its Hello gives, which the engine looks for when it dials again.
        o.extra_args.insert(o.extra_args.end(), {"--announce-id", "fake-phone-1"});
        testing::FakePhone phone(o);
        testing::prepare_live_home(phone, dir.path(), /*auto_connect=*/true);

        auto* atlas = new ImFontAtlas();
        if (!install_fonts(*atlas).ok()) {
            state.SkipWithError("no fonts");
            return;
        }
        HeadlessRunner runner(atlas);
        testing::StoppableEngineThreads threads;
        AppStartOptions options;
        options.engine_threads = threads.threads();
        auto app = App::create(runner.context(), options);

        bench::CycleMarks marks(kBlock);
        const std::vector<uint64_t>& rss = marks.rss();
        int cycles = 0;
        bool live = false;
        auto last_end = std::chrono::steady_clock::now();
        while (int(rss.size()) <= blocks) {
            runner.frame(*app);
            std::this_thread::sleep_for(33ms);
            const bool now_live = engine_status(app->engine_handle).phone.has_value();
            if (live && !now_live) {
                ++cycles;
                last_end = std::chrono::steady_clock::now();
            }
            live = now_live;
            // The first mark while the first connection is live, then one
            // after every block of ended connections.
            if ((rss.empty() && live) || (!rss.empty() && !live && cycles == int(rss.size()) * kBlock)) {
                marks.mark(cycles);
            }
            if (std::chrono::steady_clock::now() - last_end > 60s) {
                state.SkipWithError("the engine stopped dialling the phone");
                break;
            }
        }
        threads.stop();
        marks.summary(state);
    }
}

}  // namespace

BENCHMARK(BM_AppConnectCycles)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
