// The receiver's CPU as a user runs it: the fake phone streams 1080p30 H.264
// over TLS on 127.0.0.1 into `glimmerframe-receiver --output null`, once
// with no effects and once with background blur, each for 20 s, beside the
// decode floor: `gst-launch-1.0` decoding the same stream to YUY2 at the
// camera's pace. All three run one after the other in this run, so their
// ratios hold even on a busy machine; the load is printed with each figure.
// Two streams: a ball on black (about 1 Mbit/s, a low floor) and fine detail
// moving over the whole frame at 8 Mbit/s, about what a phone's camera sends.
// The blur's own cost hardly depends on the picture; the floor does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/identity.h"
#include "link/paired_phones.h"
#include "link/tls.h"
#include "bench_report.h"
#include "bench_session.h"
#include "video_bench_support.h"

using namespace glimmerframe;
using namespace glimmerframe::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kWindow = 20s;
constexpr int kFrames = 30 * 23;  // the window, a second before it and some after

// User + system time from a stat file of /proc, in seconds.
std::optional<double> stat_cpu(const fs::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// User + system time of a running process, in seconds.
std::optional<double> process_cpu(pid_t pid) { return stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& out, const fs::path& err, int stdin_fd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    if (stdin_fd >= 0) dup2(stdin_fd, 0);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// User + system time of a process's threads called `name`, in seconds.
double threads_cpu(pid_t pid, const std::string& name) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = slurp(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != name) continue;
        if (auto cpu = stat_cpu(task.path() / "stat")) total += *cpu;
    }
    return total;
}

// CPU of a running process over the window, in cores, and of its
// background model thread alone (the thread lives on while frames come).
struct Cores {
    double all = 0;
    double model = 0;
};
std::optional<Cores> cores_over_window(pid_t pid) {
    const auto c0 = process_cpu(pid);
    // Linux keeps 15 bytes of a thread name: "background-model" is cut.
    const double m0 = threads_cpu(pid, "background-mode");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto c1 = process_cpu(pid);
    const double m1 = threads_cpu(pid, "background-mode");
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!c0 || !c1) return std::nullopt;
    return Cores{(*c1 - *c0) / wall, std::max(m1 - m0, 0.0) / wall};
}

// gst-launch-1.0 decoding `stream` to YUY2 at its frame rate, measured like
// the receiver: over the window, from a second after its start.
std::optional<double> decode_floor(const fs::path& stream, const fs::path& dir) {
    pid_t pid = spawn({"gst-launch-1.0", "-q", "filesrc", "location=" + stream.string(), "!", "h264parse", "!",
                       "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=YUY2", "!", "fakesink",
                       "sync=true"},
                      {}, dir / "floor.out", dir / "floor.err");
    std::this_thread::sleep_for(1s);
    const auto cores = cores_over_window(pid);
    const bool running = waitpid(pid, nullptr, WNOHANG) == 0;
    stop(pid);
    if (!running || !cores) return std::nullopt;
    return cores->all;
}

size_t frames_sent(const fs::path& log) {
    std::ifstream in(log);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        auto rec = nlohmann::json::parse(line, nullptr, false);
        if (!rec.is_discarded() && rec["event"] == "sent" && rec["type"] == 17) ++n;
    }
    return n;
}

bool phone_has_sent_video(const fs::path& log) { return frames_sent(log) > 0; }


struct Run {
    std::optional<double> cores;
    double model_cores = 0;  // the background model thread's part
    size_t frames_sent = 0;
    size_t skips = 0;  // times the receiver fell behind and skipped ahead
    std::string load;
    std::string problem;
};

// One receiver run against a fresh fake phone; its CPU over the window.
Run receiver_cores(const fs::path& stream, const std::vector<std::string>& extra) {
    Run run;
    auto home = make_session_home("gf-bench-receiver", fs::path("config") / "glimmerframe");
    if (!home.ok()) {
        run.problem = home.error().to_string();
        return run;
    }
    const fs::path dir = home->dir;
    const fs::path log = dir / "phone.log";
    const std::string scenario = R"([{"do":"greet"},{"do":"video","file":")" + stream.string() +
                                 R"(","width":1920,"height":1080,"loop":true,"frames":)" + std::to_string(kFrames) +
                                 R"(},{"do":"sleep","seconds":60}])";
    PhoneProcess phone = start_fake_phone(log.string(), scenario);
    if (phone.port == 0 || !home->pair(phone.fingerprint).ok()) {
        run.problem = "the fake phone did not start";
        stop(phone.pid);
        return run;
    }
    int in[2];
    if (pipe(in) != 0) return run;
    std::vector<std::string> argv{(fs::path(GF_BENCH_BINARY_DIR) / "glimmerframe-receiver").string(),
                                  "--host",
                                  "127.0.0.1:" + std::to_string(phone.port),
                                  "--output",
                                  "null",
                                  "--no-mic",
                                  "--size",
                                  "1920x1080",
                                  "--fps",
                                  "30"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t receiver = spawn(argv,
                           {{"HOME", dir.string()},
                            {"XDG_CONFIG_HOME", (dir / "config").string()},
                            {"XDG_RUNTIME_DIR", (dir / "run").string()},
                            {"GLIMMERFRAME_LOG_STYLE", "never"}},
                           dir / "receiver.out", dir / "receiver.err", in[0]);
    close(in[0]);

    const auto deadline = Clock::now() + 30s;
    while (!phone_has_sent_video(log) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (phone_has_sent_video(log)) {
        std::this_thread::sleep_for(1s);  // past the start-up and the model's first load
        if (const auto cores = cores_over_window(receiver)) {
            run.cores = cores->all;
            run.model_cores = cores->model;
        }
        run.load = load_average();
        run.frames_sent = frames_sent(log);
    } else {
        run.problem = "no video was sent";
    }
    const std::string err = slurp(dir / "receiver.err");
    for (size_t at = err.find("skipping ahead"); at != std::string::npos; at = err.find("skipping ahead", at + 1)) {
        ++run.skips;
    }
    if (run.cores && err.find("decoding h264 1920x1080") == std::string::npos) {
        run.problem = "the receiver never decoded: " + err.substr(0, 400);
        run.cores.reset();
    }
    close(in[1]);
    stop(receiver);
    stop(phone.pid);
    fs::remove_all(dir);
    return run;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Floor, no effects and blur for one stream; false when something failed.
bool measure(const std::string& pattern, const char* what) {
    const std::string source = bench_stream(pattern);
    if (source.empty()) {
        std::fprintf(stderr, "receiver_cpu: could not make the %s stream (x264enc missing?)\n", pattern.c_str());
        return false;
    }
    // The floor decodes the stream three times over, longer than the window.
    char tmpl[] = "/tmp/gf-bench-floor-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path thrice = dir / "thrice.h264";
    {
        const std::string once = slurp(source);
        std::ofstream out(thrice, std::ios::binary);
        out << once << once << once;
    }

    std::printf("receiver CPU, 1080p30 H.264 (%s) from the fake phone into --output null, %lld s each\n", what,
                static_cast<long long>(kWindow.count()));
    const auto floor = decode_floor(thrice, dir);
    const std::string floor_load = load_average();
    fs::remove_all(dir);
    if (!floor) {
        std::printf("  decode floor: gst-launch-1.0 failed\n");
        return false;
    }
    std::printf("  %-28s %5.2f cores                              (%s)\n", "decode floor (gst-launch-1.0)", *floor,
                floor_load.c_str());

    const Run plain = receiver_cores(source, {});
    const Run blur = receiver_cores(source, {"--background", "blur"});
    auto report = [&](const char* name, const Run& r, double max_ratio, std::optional<double> max_cores) {
        if (!r.cores) {
            std::printf("  %-28s not measured: %s\n", name, r.problem.c_str());
            return;
        }
        const double ratio = *r.cores / *floor;
        std::string target = "<= " + std::to_string(max_ratio).substr(0, 3) + " x floor";
        bool met = ratio <= max_ratio;
        if (max_cores) {
            target = "<= " + std::to_string(*max_cores).substr(0, 3) + " cores (idle machine) and " + target;
            met = met && *r.cores <= *max_cores;
        }
        std::printf("  %-28s %5.2f cores = %4.1f x floor  target %s: %s  (%s; %zu frames sent, %zu skips)\n",
                    name, *r.cores, ratio, target.c_str(), verdict(met), r.load.c_str(), r.frames_sent, r.skips);
        if (r.model_cores > 0) {
            std::printf("  %-28s %5.2f cores of it on the background model thread, %.2f cores besides\n", "",
                        r.model_cores, *r.cores - r.model_cores);
        }
    };
    report("no effects", plain, 1.3, std::nullopt);
    report("background blur", blur, 3.0, 0.8);
    return plain.cores && blur.cores;
}

}  // namespace

int main() {
    gst_init(nullptr, nullptr);
    const bool ball = measure("ball", "a ball on black, about 1 Mbit/s");
    const bool detail = measure("detail", "moving detail, 8 Mbit/s");
    return ball && detail ? 0 : 1;
}
