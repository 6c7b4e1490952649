/*
 * Launches a program in a child process with its own home folder, then follows it through waitpid.
 * The constructor chooses the output files, prepares the runtime folder and starts the child.
 * wait() reaps it and keeps the result in status_, which running() and the destructor rely on.
 * Output goes to plain files, so it can be read during or after the run.
 */
#include "helpers/app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "helpers/temp_dir.h"

namespace glimmerframe::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path app_runtime_dir(const fs::path& home) { return home / "run"; }
fs::path app_state_dir(const fs::path& home) { return home / "state"; }

AppProcess::AppProcess(const fs::path& home, AppProcessOptions options) {
    // Shared by all launches in this test process: a second one under the same home writes
    // app-out2.txt and leaves app-out1.txt alone.
    static int counter = 0;
    const int n = ++counter;
    out_ = home / ("app-out" + std::to_string(n) + ".txt");
    err_ = home / ("app-err" + std::to_string(n) + ".txt");
    fs::create_directories(app_runtime_dir(home));
    fs::permissions(app_runtime_dir(home), fs::perms::owner_all);
    std::vector<std::string> words = options.prefix;
    words.push_back(options.exe);
    words.insert(words.end(), options.args.begin(), options.args.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", app_state_dir(home).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", app_runtime_dir(home).c_str(), 1);
        ::setenv("GLIMMERFRAME_LOG_STYLE", "never", 1);
        for (const auto& [name, value] : options.env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::vector<char*> argv;
        // The pointers borrow from words, which must stay unchanged until execvp.
        for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
}

AppProcess::~AppProcess() {
    // Once wait() has stored a status the child is reaped and its pid may be reused, so it must
    // not be killed here.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void AppProcess::signal(int signo) const { ::kill(pid_, signo); }

int AppProcess::wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137. A failed execvp shows
            // up as 127.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        // Tested after the poll, so the zero timeout from running() still checks the child once.
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

bool AppProcess::running() { return wait(0ms) < 0; }

std::string AppProcess::out() const { return slurp(out_); }
std::string AppProcess::err() const { return slurp(err_); }

}  // namespace glimmerframe::testing
