/*
 * Starts the receiver with fork and exec, feeds its standard input through a pipe and sends its
 * two outputs to files in the given home. Tests then poll those files for expected text while the
 * program runs. The exit status is collected once and remembered, and that record also tells the
 * destructor whether a child is left to kill.
 */
#include "helpers/receiver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace glimmerframe::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
bool wait_for_text(const fs::path& p, const std::string& text, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (slurp(p).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline catches text written during the final sleep.
    return slurp(p).find(text) != std::string::npos;
}
}  // namespace

Receiver::Receiver(const fs::path& home, std::vector<std::string> args, bool own_runtime_dir) : home_(home) {
    // The count is shared by all runs in this process, so a second run in the same home writes
    // out2.txt and leaves out1.txt as it was.
    static int counter = 0;
    int n = ++counter;
    out_ = home / ("out" + std::to_string(n) + ".txt");
    err_ = home / ("err" + std::to_string(n) + ".txt");
    std::string exe = std::string(GF_BINARY_DIR) + "/glimmerframe-receiver";
    int in[2];
    // The child's copy of the write end must close on exec; otherwise the program would hold its
    // own input open and never see end of file after close_input(). dup2 clears the flag on
    // descriptor 0, so the read end survives there.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        if (own_runtime_dir) ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        ::setenv("GLIMMERFRAME_LOG_STYLE", "never", 1);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
}

Receiver::~Receiver() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Receiver::type(const std::string& line) {
    std::string l = line + "\n";
    if (::write(stdin_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
}

void Receiver::close_input() {
    ::close(stdin_);
    // Keeps the destructor from closing the same number twice, when it may already belong to
    // another file.
    stdin_ = -1;
}

int Receiver::wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // A death by signal is reported as a shell does: exit code 3 gives 3, SIGKILL (9)
            // gives 137. Either way the value is not negative, which marks the child as reaped and
            // lets later calls return it at once.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // The time is checked after waitpid, so even a timeout of zero looks once.
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

std::string Receiver::out() const { return slurp(out_); }
std::string Receiver::err() const { return slurp(err_); }
bool Receiver::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_for_text(out_, text, timeout);
}
bool Receiver::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
    return wait_for_text(err_, text, timeout);
}

}  // namespace glimmerframe::testing
