// Runs tests/support/tls_peer.py (a stand-in phone speaking TLS) and dials it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gf_test {

class TlsPeer {
public:
    // Starts the peer with extra arguments ("--mode", "echo", ...) and waits
    // for its "port" and "server" lines.
    explicit TlsPeer(const std::vector<std::string>& args);
    ~TlsPeer();
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    int port() const { return port_; }
    // The peer's own certificate fingerprint, as text.
    const std::string& server_fingerprint() const { return server_fp_; }

    // The rest of the next line that starts with `word` (other lines are
    // skipped); nothing when the peer ends or the time runs out first.
    std::optional<std::string> expect(const std::string& word,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the peer to exit; its exit status, or -1.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    int port_ = 0;
    std::string server_fp_;
};

// A blocking TCP socket connected to 127.0.0.1:port with the given read
// time-out; -1 on failure.
int connect_loopback(int port, std::chrono::milliseconds read_timeout = std::chrono::seconds(10));

}  // namespace gf_test
