#include "base/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace glimmerframe {

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void return_large_blocks_to_the_system() {
    // Above the frames the video path allocates at every frame (a 1080p
    // RGBA frame is 8 MB): lower limits make each of those a fresh mapping
    // or a trimmed heap, at half as much CPU again for a 1080p stream.
    ::mallopt(M_MMAP_THRESHOLD, 12 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 24 << 20);
}

namespace {

void close_from_3() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max; ++fd) ::close(static_cast<int>(fd));
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Descriptor argument of fork_exec: the child keeps ours.
constexpr int kOurs = -2;

// Forks a child with stdin on /dev/null, stdout/stderr on the given fds
// (/dev/null when -1); with kOurs for both it keeps our three streams. The
// child closes everything from 3 up.
Result<pid_t> fork_exec(const std::vector<std::string>& argv, int out_fd, int err_fd, int ready_fd) {
    if (argv.empty()) return Error::message("no program to run");
    auto args = c_argv(argv);
    pid_t pid = ::fork();
    if (pid < 0) return Error::io(errno);
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        if (out_fd != kOurs || err_fd != kOurs) {
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
            ::dup2(err_fd >= 0 ? err_fd : devnull, 2);
        }
        // ready_fd reports an exec failure's errno to the parent.
        if (ready_fd >= 0 && ready_fd != 3) {
            ::dup2(ready_fd, 3);
        }
        if (ready_fd >= 0) {
            ::fcntl(3, F_SETFD, FD_CLOEXEC);
            long max = ::sysconf(_SC_OPEN_MAX);
            for (long fd = 4; fd < max; ++fd) ::close(static_cast<int>(fd));
        } else {
            close_from_3();
        }
        ::execvp(args[0], args.data());
        int e = errno;
        if (ready_fd >= 0) (void)!::write(3, &e, sizeof e);
        ::_exit(127);
    }
    return pid;
}

}  // namespace

Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout) {
    int out[2], err[2], ready[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Error::io(errno);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]); ::close(out[1]);
        return Error::io(e);
    }
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]); ::close(out[1]); ::close(err[0]); ::close(err[1]);
        return Error::io(e);
    }
    auto pid = fork_exec(argv, out[1], err[1], ready[1]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(ready[1]);
    if (!pid.ok()) {
        ::close(out[0]); ::close(err[0]); ::close(ready[0]);
        return std::move(pid).error();
    }
    int exec_errno = 0;
    ssize_t n = ::read(ready[0], &exec_errno, sizeof exec_errno);
    ::close(ready[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        ::close(out[0]); ::close(err[0]);
        ::waitpid(*pid, nullptr, 0);
        return Error::io(exec_errno).context("running " + argv[0]);
    }

    ProgramOutput result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    bool timed_out = false;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) { timed_out = true; break; }
        int r = ::poll(fds, 2, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);

    int status = 0;
    if (timed_out) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, &status, 0);
        return Error::io(ETIMEDOUT).context(argv[0] + " did not finish in time");
    }
    // The pipes closed; the program may still be exiting.
    while (true) {
        pid_t w = ::waitpid(*pid, &status, WNOHANG);
        if (w == *pid) break;
        if (w < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(*pid, SIGKILL);
            ::waitpid(*pid, &status, 0);
            return Error::io(ETIMEDOUT).context(argv[0] + " did not finish in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string program_end_text(const ProgramOutput& output) {
    if (output.signal == 0) return "exited with status " + std::to_string(output.exit_status);
    const char* name = ::sigdescr_np(output.signal);
    return "was killed by signal " + std::to_string(output.signal) + (name ? std::string(" (") + name + ")" : "");
}

Status spawn_detached(const std::vector<std::string>& argv) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return Error::io(errno);
    auto pid = fork_exec(argv, kOurs, kOurs, ready[1]);
    ::close(ready[1]);
    if (!pid.ok()) {
        ::close(ready[0]);
        return std::move(pid).error();
    }
    int exec_errno = 0;
    ssize_t n = ::read(ready[0], &exec_errno, sizeof exec_errno);
    ::close(ready[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        ::waitpid(*pid, nullptr, 0);
        return Error::io(exec_errno).context("running " + argv[0]);
    }
    pid_t child = *pid;
    // The reaper lasts as long as the program it waits for, which may run as
    // long as this process (a viewer left open): nothing could join it sooner.
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    return {};
}

}  // namespace glimmerframe
