// The receiver's cost for a whole session: the fake phone (another process)
// streams 1080p30 H.264 over TLS on 127.0.0.1 into a session whose output is
// Null, with the preview branch, a colour look and background blur set.
// Reports this process' CPU use (user + system) per second of video and the
// delay from the phone sending a packet to its frame reaching the output's
// sink (median and 99th percentile, also without the first second), each
// frame paired with its packet by timestamp. The phone's send times come
// from its log (monotonic clock, placed on ours by its "listening" record).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <optional>
#include <thread>

#include "engine/session_media.h"
#include "link/pairing.h"
#include "link/session.h"
#include "link/session_context.h"
#include "link/session_status.h"
#include "bench_report.h"
#include "bench_session.h"
#include "video_bench_support.h"

using namespace glimmerframe;
using namespace glimmerframe::bench;

namespace {

void BM_Session1080p30WithLookAndBlur(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    std::string stream = bench_stream();
    if (stream.empty()) {
        state.SkipWithError("could not make the 1080p stream (x264enc missing?)");
        return;
    }
    const int frames = 300;
    for (auto _ : state) {
        auto home = make_session_home("gf-bench-session");
        if (!home.ok()) {
            state.SkipWithError(home.error().to_string().c_str());
            return;
        }
        const fs::path dir = home->dir;
        std::string log = (dir / "phone.log").string();
        PhoneProcess phone = start_fake_phone(log, R"([{"do":"greet"},{"do":"video","file":")" + stream + R"(","frames":)" +
                                           std::to_string(frames) +
                                           R"(},{"do":"sleep","seconds":)" + std::to_string(frames / 30 + 1) + R"(},{"do":"close"}])");
        if (phone.port == 0 || !home->pair(phone.fingerprint).ok()) {
            state.SkipWithError("fake phone did not start");
            return;
        }

        auto out = start_bench_output();
        if (!out.ok()) {
            state.SkipWithError(out.error().to_string().c_str());
            return;
        }
        FrameStamps output;
        trace_decoded_frames(&output);
        probe_sink((*out)->pipeline.get(), "fakesink", &output);

        SessionContext context = home->context();
        LinkSlot link;
        double cpu0 = cpu_seconds();
        Status ended = run_session(SocketAddress::v4({127, 0, 0, 1}, uint16_t(phone.port)),
                                   session_media({.output = *out}), context, link);
        double cpu = cpu_seconds() - cpu0;
        int status = 0;
        waitpid(phone.pid, &status, 0);

        // The phone's send times on our clock, by timestamp: the decoder
        // stamps a frame with its packet's time since the first packet.
        std::map<uint64_t, Clock::time_point> sent;
        std::optional<uint64_t> first_ts;
        double listening_t = 0;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto rec = nlohmann::json::parse(line, nullptr, false);
            if (rec.is_discarded()) continue;
            if (rec["event"] == "listening") listening_t = rec["t"].get<double>();
            if (rec["event"] == "sent" && rec["type"] == 17) {
                const uint64_t ts = rec["ts"].get<uint64_t>();
                if (!first_ts) first_ts = ts;
                sent[(ts - *first_ts) * 1000] =
                    phone.listening_at + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(rec["t"].get<double>() - listening_t));
            }
        }
        trace_decoded_frames(nullptr);
        const Delays delays = delays_by_timestamp(sent, output);
        state.counters["frames_sent"] = double(sent.size());
        state.counters["frames_out"] = double(delays.all_ms.size());
        state.counters["frames_unmatched"] = double(delays.unmatched);
        state.counters["frames_after_skip"] = double(delays.rebuilt);
        state.counters["cpu_s_per_video_s"] = cpu / (frames / 30.0);
        state.counters["delay_ms_median"] = percentile(delays.all_ms, 0.5);
        state.counters["delay_ms_p99"] = percentile(delays.all_ms, 0.99);
        state.counters["delay_ms_p99_after_1s"] = percentile(delays.settled_ms, 0.99);
        std::printf("added delay, packet sent to output (blur and a look): median %.1f ms (target <= 20), "
                    "p99 %.1f ms, p99 after the first second %.1f ms (target <= 50); %zu frames paired, "
                    "%zu unpaired, %zu after a skip-ahead (not paired)  (%s)\n",
                    percentile(delays.all_ms, 0.5), percentile(delays.all_ms, 0.99),
                    percentile(delays.settled_ms, 0.99), delays.all_ms.size(), delays.unmatched, delays.rebuilt,
                    load_average().c_str());
        state.SetLabel(ended.ok() ? std::string("session ended without an error?") : ended.error().to_string());
        fs::remove_all(dir);
    }
}

}  // namespace

BENCHMARK(BM_Session1080p30WithLookAndBlur)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
