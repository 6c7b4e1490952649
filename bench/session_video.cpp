// The receiver's cost for a whole session: the fake phone (another process)
// streams 1080p30 H.264 over TLS on 127.0.0.1 into a session whose output is
// Null, with the preview branch, a colour look and background blur set.
// Reports this process' CPU use (user + system) per second of video and the
// delay from the phone sending a packet to its frame reaching the output's
// sink (median and 99th percentile). The phone's send times come from its log
// (monotonic clock, placed on ours by its "listening" record).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "link/pairing.h"
#include "link/session.h"
#include "video_bench_support.h"

using namespace glimmerframe;
using namespace glimmerframe::bench;

namespace {

struct Phone {
    pid_t pid = -1;
    int port = 0;
    std::string fingerprint;
    Clock::time_point listening_at;
};

Phone start_phone(const std::string& log, const std::string& scenario) {
    fs::path script = fs::path(__FILE__).parent_path().parent_path() / "tests" / "support" / "fake_phone.py";
    int fds[2];
    if (pipe(fds) != 0) return {};
    Phone phone;
    phone.pid = fork();
    if (phone.pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/usr/bin/python3", "python3", script.c_str(), "--log", log.c_str(), "--scenario",
              scenario.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    phone.listening_at = Clock::now();
    close(fds[0]);
    if (sscanf(line.c_str(), "listening port=%d", &phone.port) != 1) return {};
    auto at = line.find("fingerprint=");
    if (at != std::string::npos) phone.fingerprint = line.substr(at + 12);
    return phone;
}

void BM_Session1080p30WithLookAndBlur(benchmark::State& state) {
    gst_init(nullptr, nullptr);
    std::string stream = bench_stream();
    if (stream.empty()) {
        state.SkipWithError("could not make the 1080p stream (x264enc missing?)");
        return;
    }
    const int frames = 300;
    for (auto _ : state) {
        char tmpl[] = "/tmp/gf-bench-session-XXXXXX";
        fs::path dir = mkdtemp(tmpl);
        auto identity = load_identity(dir / "config");
        if (!identity.ok()) {
            state.SkipWithError(identity.error().to_string().c_str());
            return;
        }
        std::string log = (dir / "phone.log").string();
        Phone phone = start_phone(log, R"([{"do":"greet"},{"do":"video","file":")" + stream + R"(","frames":)" +
                                           std::to_string(frames) +
                                           R"(},{"do":"sleep","seconds":)" + std::to_string(frames / 30 + 1) + R"(},{"do":"close"}])");
        auto fp = parse_fingerprint(phone.fingerprint);
        if (phone.port == 0 || !fp.ok() ||
            !add_paired_phone(*(*identity)->paired_phones, *fp, "Bench Phone", std::nullopt).ok()) {
            state.SkipWithError("fake phone did not start");
            return;
        }

        auto out = start_bench_output();
        if (!out.ok()) {
            state.SkipWithError(out.error().to_string().c_str());
            return;
        }
        Arrivals output;
        probe_sink((*out)->pipeline.get(), "fakesink", &output);

        SessionContext context;
        context.name = "Bench Phone";
        context.identity = *identity;
        LinkSlot link;
        double cpu0 = cpu_seconds();
        Status ended = run_session(SocketAddress::v4({127, 0, 0, 1}, uint16_t(phone.port)), *out, context, link);
        double cpu = cpu_seconds() - cpu0;
        int status = 0;
        waitpid(phone.pid, &status, 0);

        // The phone's send times on our clock.
        std::vector<Clock::time_point> sent;
        double listening_t = 0;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto rec = nlohmann::json::parse(line, nullptr, false);
            if (rec.is_discarded()) continue;
            if (rec["event"] == "listening") listening_t = rec["t"].get<double>();
            if (rec["event"] == "sent" && rec["type"] == 17)
                sent.push_back(phone.listening_at + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(rec["t"].get<double>() - listening_t)));
        }
        std::vector<double> delays;
        {
            std::lock_guard lock(output.mu);
            for (size_t i = 0; i < sent.size() && i < output.times.size(); ++i)
                delays.push_back(std::chrono::duration<double, std::milli>(output.times[i] - sent[i]).count());
            state.counters["frames_out"] = double(output.times.size());
        }
        state.counters["frames_sent"] = double(sent.size());
        state.counters["cpu_s_per_video_s"] = cpu / (frames / 30.0);
        state.counters["delay_ms_median"] = percentile(delays, 0.5);
        state.counters["delay_ms_p99"] = percentile(delays, 0.99);
        state.SetLabel(ended.ok() ? std::string("session ended without an error?") : ended.error().to_string());
        fs::remove_all(dir);
    }
}

}  // namespace

BENCHMARK(BM_Session1080p30WithLookAndBlur)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
