#include "app/quit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/panic.h"

namespace glimmerframe {
namespace {

int g_signal_pipe[2] = {-1, -1};  // written by the handler, read by the watcher
std::mutex g_mutex;
// Never destroyed: releasing the last holder would wait for a finisher
// without a bound.
auto* g_recorder = new std::shared_ptr<Recorder>();  // under g_mutex

void on_quit_signal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

void watcher() {
    unsigned char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) != 1) {
        if (errno != EINTR) return;
    }
    std::shared_ptr<Recorder> recorder;
    {
        std::lock_guard lock(g_mutex);
        recorder = *g_recorder;
    }
    if (recorder) finish_recordings(*recorder);
    const int signo = byte;
    ::signal(signo, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);
}

}  // namespace

void finish_recordings(Recorder& recorder, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    stop_recording(recorder);
    wait_for_finishers(recorder, deadline);
}

std::shared_ptr<Recorder> quit_recorder() {
    std::lock_guard lock(g_mutex);
    return *g_recorder;
}

void watch_quit_signals() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) panic("could not make the quit signal pipe");
    try {
        // The watcher waits for a quit signal for the life of the process.
        std::thread(watcher).detach();
    } catch (const std::system_error&) {
        panic("failed to spawn thread");
    }
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A hang-up (a closed terminal, the end of a desktop session) ends the
    // program like SIGTERM does.
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

void set_quit_recorder(std::shared_ptr<Recorder> recorder) {
    std::lock_guard lock(g_mutex);
    *g_recorder = std::move(recorder);
}

}  // namespace glimmerframe
