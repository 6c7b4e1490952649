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

        std::vector<uint64_t> rss;
        uint64_t frames = 0;
        int failed = 0;
        auto mark = [&](int cycles) {
            rss.push_back(testing::rss_bytes());
            const auto heap = testing::malloc_figures();
            std::printf("after %d cycles: RSS %llu MiB (%llu anonymous, %llu files), %d threads, %d descriptors, "
                        "%llu frames, %d cycles not live; malloc: %llu MiB in use, %llu MiB held in %d arenas\n",
                        cycles, static_cast<unsigned long long>(rss.back() >> 20),
                        static_cast<unsigned long long>(testing::anon_rss_bytes() >> 20),
                        static_cast<unsigned long long>(testing::file_rss_bytes() >> 20),
                        bench::directory_entries("/proc/self/task"),
                        bench::directory_entries("/proc/self/fd"), static_cast<unsigned long long>(frames), failed,
                        static_cast<unsigned long long>(heap.in_use >> 20),
                        static_cast<unsigned long long>(heap.held >> 20), heap.arenas);
            std::fflush(stdout);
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
        std::printf("RSS at 0");
        for (size_t b = 1; b < rss.size(); ++b) std::printf("/%zu", b * kBlock);
        std::printf(" cycles:");
        for (uint64_t r : rss) std::printf(" %llu", static_cast<unsigned long long>(r >> 20));
        std::printf(" MiB  (%s)\n", bench::load_average().c_str());
        for (size_t b = 0; b < rss.size(); ++b) state.counters["rss_mib_" + std::to_string(b * kBlock)] = double(rss[b] >> 20);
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
