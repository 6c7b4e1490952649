// What connecting again and again costs: one fake phone (another process)
// serves connection after connection over TLS on 127.0.0.1; each greets,
// streams a few frames of the 320x240 fixture, sends a video frame cut short
// and ends the TCP stream. Sessions run one after another on one output
// pipeline, as the engine's session manager runs them. Resident memory,
// threads and descriptors are reported every 100 cycles; the figure to
// watch is the growth after the first 100 cycles, when every one-time cost
// (plug-in loading, the first decoder, caches) has been paid.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_report.h"
#include "bench_session.h"
#include "cycle_marks.h"
#include "engine/session_media.h"
#include "helpers/fake_phone.h"
#include "helpers/media_helpers.h"
#include "helpers/peak_memory.h"
#include "link/identity.h"
#include "link/paired_phones.h"
#include "link/session.h"
#include "link/session_context.h"
#include "link/session_status.h"
#include "media/output_pipeline.h"
#include "media/preview_slot.h"

using namespace glimmerframe;
using glimmerframe::bench::make_session_home;
namespace fs = std::filesystem;

namespace {

constexpr int kBlock = 100;
// Growth allowed from 100 to 300 cycles: far above what the allocator's
// rounding moves, far below the 0.4 MB a cycle that was once lost.
constexpr uint64_t kMaxGrowthMiB = 16;

void BM_ConnectCycles(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    const int blocks = int(state.range(0));
    for (auto _ : state) {
        auto home = make_session_home("gf-bench-cycles");
        if (!home.ok()) {
            state.SkipWithError(home.error().to_string().c_str());
            return;
        }
        // A video frame header announcing 64 KiB, 5 bytes of it, then FIN.
        testing::FakePhone phone(
            {.scenario = R"([{"do":"greet"},{"do":"video","file":")" + testing::video_fixture("block-320x240.h264") +
                         R"(","fps":30,"frames":8},{"do":"sleep","seconds":0.3},{"do":"stop_video"},)"
                         R"({"do":"raw","hex":"11000100000100000000"},{"do":"drop"}])",
             .connections = 0});
        if (!home->pair(phone.fingerprint()).ok()) {
            state.SkipWithError("fake phone did not start");
            return;
        }
        auto out = start_output_pipeline(OutputTarget::null(), 640, 480, 30, std::make_shared<PreviewSlot>(), nullptr);
        if (!out.ok()) {
            state.SkipWithError(out.error().to_string().c_str());
            return;
        }
        SessionContext context = home->context();
        LinkSlot link;
        const auto address = SocketAddress::v4({127, 0, 0, 1}, uint16_t(phone.port()));

        bench::CycleMarks marks(kBlock);
        uint64_t frames = 0;
        int failed = 0;
        auto mark = [&](int cycles) {
            marks.mark(cycles, ", " + std::to_string(frames) + " frames, " + std::to_string(failed) + " cycles not live");
        };
        mark(0);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i) {
                std::shared_ptr<SessionShared> shared;
                context.on_live = [&] { shared = link.get(); };
                Status ended = run_session(address, session_media({.output = *out}), context, link);
                if (shared) frames += shared->frames.load();
                if (!shared || ended.ok()) ++failed;
            }
            mark((b + 1) * kBlock);
        }
        marks.summary(state);
        const std::vector<uint64_t>& rss = marks.rss();
        fs::remove_all(home->dir);
        if (failed) {
            state.SkipWithError("some cycles did not go live or ended without the cut-short frame's error");
            return;
        }
        if (rss.size() > 2) {
            const uint64_t grown = rss.back() > rss[1] ? (rss.back() - rss[1]) >> 20 : 0;
            std::printf("grew %llu MiB after the first %d cycles (at most %llu)\n",
                        static_cast<unsigned long long>(grown), kBlock,
                        static_cast<unsigned long long>(kMaxGrowthMiB));
            if (grown > kMaxGrowthMiB) state.SkipWithError("memory grows with every connect cycle");
        }
    }
}

}  // namespace

BENCHMARK(BM_ConnectCycles)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
