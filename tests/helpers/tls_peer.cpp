/*
 * Starts a Python script as the other end of a TLS connection and follows its progress through the
 * lines it prints. The constructor returns only after the script has reported its port and
 * fingerprint; later calls to expect() go on from that point in the same output. Bytes read beyond
 * one line stay in a shared buffer for the next call. Connecting to the reported port is a
 * separate step that yields a plain TCP socket.
 */
#include "helpers/tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace gf_test {

TlsPeer::TlsPeer(const std::vector<std::string>& args) {
    // The sources' root: from the test environment, else from this file's path.
    const char* src = std::getenv("GF_SOURCE_DIR");
    // The path is cut at the last "/tests/helpers/": "/src/tests/helpers/tls_peer.cpp" gives
    // "/src".
    std::string root = src ? src : std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/helpers/"));
    std::string script = root + "/tests/support/tls_peer.py";
    std::vector<std::string> argv_s = {"/usr/bin/python3", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // The child keeps just the copy made as descriptor 1. With the parent's write end closed too,
    // reading reaches end of file once the peer exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("could not start the TLS peer");
    // expect() throws away lines that do not match, so these two calls must follow the order in
    // which the script prints them.
    auto port = expect("port");
    auto fp = expect("server");
    if (!port || !fp) throw std::runtime_error("the TLS peer did not start");
    port_ = std::stoi(*port);
    server_fp_ = *fp;
}

TlsPeer::~TlsPeer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> TlsPeer::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Buffered lines are served before the clock is checked, so a line that has already
        // arrived is returned even when the time is up.
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the top, where the remaining time is
        // worked out afresh.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        // At end of file an unfinished last line is not returned.
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> TlsPeer::expect(const std::string& word, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = read_line(deadline)) {
        // The space is part of the match: for "port", the line "port 4433" gives "4433", while
        // "portal 1" is skipped.
        if (line->rfind(word + " ", 0) == 0) return line->substr(word.size() + 1);
        // A line of the word alone gives an empty string, which differs from the empty optional
        // for no match.
        if (*line == word) return std::string();
    }
    return std::nullopt;
}

int TlsPeer::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // A peer killed by a signal gives -1, the same as one still running at the deadline.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int connect_loopback(int port, std::chrono::milliseconds read_timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Small writes go out at once instead of waiting to be joined with later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{};
    // The time is split into whole seconds and microseconds: 1500 ms becomes 1 and 500000. A total
    // of zero would mean no time limit on reads.
    tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace gf_test
