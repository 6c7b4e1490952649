/*
 * Runs PulseAudio and its command-line tools as child processes and turns their text output into
 * values a test can check. The daemon object first redirects this process's environment, then
 * starts the server, so that the server and later pactl or parec runs inherit the same folders. A
 * recording runs in the background into a temporary file, which is read once the child has ended.
 * Sound measurement is separate: it takes raw bytes, such as those of a recording, and reads the
 * report sox prints.
 */
#include "helpers/pulse_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace glimmerframe::testing {
namespace fs = std::filesystem;
namespace {

// Forks a program with standard output to `out_path` (or /dev/null) and
// standard error to `err_path`.
pid_t start_child(const std::vector<std::string>& argv, const fs::path& out_path, const fs::path& err_path) {
    // The parent returns here with the child's pid, or with -1 when fork fails; the lines below
    // run in the child alone.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The child would otherwise inherit this process's open pipes and sockets and could keep them
    // from reaching end of file. The three files opened above are already copied to 0, 1 and 2.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

PulseDaemon::PulseDaemon() {
    char tmpl[] = "/tmp/gf-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    root_ = tmpl;
    runtime_ = root_ / "xdg";
    fs::create_directories(runtime_);
    // create_directories follows the umask, while a runtime folder is expected to be open to its
    // owner alone.
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::create_directories(root_ / "home");

    // The flags tell an unset variable from an empty one, so the destructor can unset it again.
    // Saving has to come before the two setenv calls overwrite the values.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) had_runtime_ = true, old_runtime_ = v;
    if (const char* v = std::getenv("HOME")) had_home_ = true, old_home_ = v;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);

    // With -n the default script is not loaded, so the socket module has to be named here. Staying
    // in the foreground keeps pid_ the daemon's own pid, and the idle time of -1 stops it from
    // exiting while no client is connected.
    pid_ = start_child({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                        "--use-pid-file=no", "-L", "module-native-protocol-unix", "--log-target=stderr"},
                       {}, root_ / "pa.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // A successful pactl reply is the sign of readiness, since the process exists before its
        // socket accepts clients.
        auto info = run_program({"pactl", "info"}, std::chrono::seconds(5));
        if (info.ok() && info->exit_status == 0) {
            started_ = true;
            break;
        }
        int status = 0;
        // A daemon that ended early is reaped here, which saves waiting for the deadline.
        // Resetting pid_ keeps the destructor from signalling a number the system may have reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PulseDaemon::~PulseDaemon() {
    // Waiting after the signal makes sure the daemon has gone before its folder is deleted below.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (had_runtime_) ::setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    if (had_home_) ::setenv("HOME", old_home_.c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

std::string PulseDaemon::pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    auto r = run_program(args, std::chrono::seconds(10));
    return r.ok() ? r->out : std::string();
}

std::vector<std::string> PulseDaemon::pipe_source_modules() const {
    std::vector<std::string> out;
    std::istringstream in(pactl({"list", "modules", "short"}));
    for (std::string line; std::getline(in, line);)
        if (line.find("module-pipe-source") != std::string::npos) out.push_back(line);
    return out;
}

std::vector<std::string> PulseDaemon::source_names() const {
    std::vector<std::string> out;
    std::istringstream in(pactl({"list", "sources", "short"}));
    for (std::string line; std::getline(in, line);) {
        // The second column is the name: a line "1 mic.monitor module-null-sink.c" yields
        // "mic.monitor". Lines with fewer than two fields are dropped.
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name) out.push_back(name);
    }
    return out;
}

SourceRecording::SourceRecording(const std::string& source, std::chrono::milliseconds duration) {
    char tmpl[] = "/tmp/gf-parec-XXXXXX";
    // mkstemp reserves a unique name; the descriptor is not needed because the child opens the
    // file again by its path.
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    file_ = tmpl;
    // timeout(1) ends parec with SIGINT, which makes it flush what it has.
    double seconds = static_cast<double>(duration.count()) / 1000.0;
    // timeout takes seconds with a fraction, so 1500 ms is passed as "1.500000".
    pid_ = start_child({"timeout", "-s", "INT", std::to_string(seconds), "parec", "-d", source, "--format=s16le",
                        "--rate=48000", "--channels=1", "--raw", "--latency-msec=20"},
                       file_, "/dev/null");
}

SourceRecording::~SourceRecording() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(file_, ec);
}

std::string SourceRecording::wait() {
    if (pid_ > 0) {
        ::waitpid(pid_, nullptr, 0);
        // Marks the child as reaped, so a second call just reads the file again and the destructor
        // signals nobody.
        pid_ = -1;
    }
    return read_file(file_);
}

SoundStats measure_sound(const std::string& raw) {
    char tmpl[] = "/tmp/gf-sox-XXXXXX";
    int fd = ::mkstemp(tmpl);
    SoundStats stats;
    if (fd < 0) return stats;
    (void)!::write(fd, raw.data(), raw.size());
    ::close(fd);
    // Raw sound has no header, so the rate, encoding, width and channel count must match what
    // parec was told to record. The -n output discards the sound and leaves just the figures.
    auto r = run_program({"sox", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", tmpl, "-n", "stat"},
                         std::chrono::seconds(20));
    ::unlink(tmpl);
    if (!r.ok()) return stats;
    // sox prints the stat report to standard error, not standard output.
    std::istringstream in(r->err);
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        double value = std::atof(line.c_str() + colon + 1);
        if (key.find("Rough") == 0) stats.rough_frequency = value;
        if (key.find("Maximum amplitude") == 0) stats.maximum_amplitude = value;
        // The report has both an "RMS amplitude" and an "RMS delta" line, padded with spaces, so
        // the two parts of the key are tested separately.
        if (key.find("RMS") == 0 && key.find("amplitude") != std::string::npos) stats.rms_amplitude = value;
    }
    return stats;
}

}  // namespace glimmerframe::testing
