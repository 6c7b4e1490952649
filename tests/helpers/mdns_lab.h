// A private network for mDNS tests: the test process moves into a network
// namespace of its own, joined by a veth pair to a peer namespace (with its
// own mount namespace and system bus) where responders run. Nothing sent
// here can leave the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "helpers/fake_phone.h"

namespace glimmerframe::testkit {

// A program started by a test; killed (SIGKILL) and reaped when dropped, or
// when the test process dies.
class Child {
public:
    static Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv);
    ~Child();

    pid_t pid() const { return pid_; }
    // Reads standard output until a line contains `needle`.
    bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);
    // Sends a signal and reaps the program (waiting at most `timeout`).
    void stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    const std::string& output() const { return out_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
};

class MdnsLab {
public:
    // Call before any thread starts: only the calling thread and the threads
    // it starts afterwards move.
    static Result<std::unique_ptr<MdnsLab>> create();

    static constexpr const char* kLocalV4 = "10.77.0.1";
    static constexpr const char* kPeerV4 = "10.77.0.2";
    static constexpr const char* kLocalIf = "gfq0";
    static constexpr const char* kPeerIf = "gfp0";

    // The argument vector prefix that runs a program in the peer namespaces.
    std::vector<std::string> in_peer(std::vector<std::string> argv) const;
    // Runs a command in the peer namespaces and returns its output.
    Result<std::string> run_in_peer(std::vector<std::string> argv) const;
    // The peer's link-local IPv6 address on its veth end ("fe80::...").
    Result<std::string> peer_link_local6() const;

    // A system bus and avahi-daemon in the peer, ready to publish.
    Status start_avahi();
    Child* avahi() { return avahi_.get(); }
    // avahi-publish-service; returns once the service is established.
    Result<std::unique_ptr<Child>> avahi_publish(const std::string& name, int port,
                                                 const std::vector<std::string>& txt);
    // tests/support/mdns_announce.py (python3-zeroconf) with these
    // arguments; returns once the service is announced.
    Result<std::unique_ptr<Child>> zeroconf_publish(const std::vector<std::string>& args);

private:
    std::unique_ptr<Child> holder_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> avahi_;
};

// `o` run in the lab's peer, announcing itself as "Fake Phone" at the peer's
// address.
testing::FakePhoneOptions announced_from_peer(const MdnsLab& lab, testing::FakePhoneOptions o);

}  // namespace glimmerframe::testkit
