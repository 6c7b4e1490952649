/*
 * Builds a private two-ended network from the calling thread and a long-lived holder process, then
 * runs mDNS responders on the far end. MdnsLab::create leaves the current network namespace first,
 * starts the holder and joins the two with a veth pair; later commands enter the holder's
 * namespaces through nsenter and its pid. Long-running programs are Child objects, whose piped
 * standard output is also the readiness signal: callers wait for a known line before the next
 * step. The holder must therefore be running before in_peer is used, and start_avahi must succeed
 * before avahi_publish.
 */
#include "helpers/mdns_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/process.h"

namespace glimmerframe::testkit {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The argument array is built before the fork and points into argv's own strings, so the child has
// nothing to allocate before exec. A program that cannot be executed is not an Error here: the
// child exits with 127, and the caller notices when wait_for_line meets the end of the output.
Result<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps both ends out of other programs this process executes. The dup2 onto
    // descriptor 1 below clears the flag on the copy, so the child still has its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return Error::io(errno).context("pipe");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(out[0]);
        close(out[1]);
        return Error::io(e).context("fork");
    }
    if (pid == 0) {
        // The death signal covers only a parent that dies after this call. The getppid check
        // catches one that died between fork and here, which would otherwise leave the child
        // running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        // Drops inherited descriptors, including the original pipe ends. Standard error stays
        // shared with the test, which is why callers that need it redirect it to standard output.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execvp(args[0], args.data());
        _exit(127);
    }
    // If the parent kept this write end, read would never report end of file, and waiting on a
    // dead child would last the full timeout.
    close(out[1]);
    auto child = std::unique_ptr<Child>(new Child);
    child->pid_ = pid;
    child->out_fd_ = out[0];
    return child;
}

Child::~Child() {
    stop(SIGKILL);
    if (out_fd_ >= 0) close(out_fd_);
}

// Searches all output kept so far, so a line that arrived during an earlier call still matches.
// Only lines ended by a newline count: after "rea" nothing matches "ready", after a further "dy\n"
// it does.
bool Child::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        size_t start = 0;
        for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1)
            if (out_.substr(start, nl - start).find(needle) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || out_fd_ < 0) return false;
        pollfd p{out_fd_, POLLIN, 0};
        // A poll that times out or is interrupted goes round again; the deadline check above ends
        // the loop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(out_fd_, buf, sizeof buf);
        // End of file or a read error. With out_fd_ at -1, later calls search the kept text and
        // return without waiting.
        if (n <= 0) {
            close(out_fd_);
            out_fd_ = -1;
            return false;
        }
        out_.append(buf, static_cast<size_t>(n));
    }
}

// Polls for the exit so that the wait can be bounded, and turns to SIGKILL once the timeout has
// passed. Only the process itself is signalled, not its descendants, so shell wrappers use exec to
// let the real program take over the pid.
void Child::stop(int signal, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A reaped pid may be reused by the system. Clearing it makes a second stop, such as the
    // destructor's, do nothing.
    pid_ = -1;
}

namespace {

Status run(const std::vector<std::string>& argv) {
    auto r = run_program(argv, 10s);
    if (!r) return std::move(r).error();
    if (r->exit_status != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        return Error::message(cmd + "failed: " + r->err);
    }
    return {};
}

Status write_sysctl(const std::string& path, const std::string& value) {
    std::ofstream f(path);
    f << value;
    // The stream buffers the value, so a refusal by the kernel shows up at close; the check has to
    // come after it.
    f.close();
    if (!f) return Error::message("cannot write " + path);
    return {};
}

}  // namespace

Result<std::unique_ptr<MdnsLab>> MdnsLab::create() {
    // Has to precede the sysctl writes and ip commands, which act on the caller's current network
    // namespace and would otherwise change the machine's own.
    if (unshare(CLONE_NEWNET) != 0) return Error::io(errno).context("unshare(CLONE_NEWNET)");
    auto lab = std::unique_ptr<MdnsLab>(new MdnsLab);
    // Addresses must be usable at once: no duplicate address detection.
    const char* dad = "net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0";
    // Interfaces take their settings from "default" when they are created, so this must run before
    // the veth pair exists.
    for (const char* conf : {"all", "default"})
        GF_TRY_VOID(write_sysctl(std::string("/proc/sys/net/ipv6/conf/") + conf + "/accept_dad", "0"));
    // With "set -e" a failed step ends the shell before "ready", so the wait below fails early.
    // The tmpfs mounts hide the machine's own bus and avahi sockets from programs in the peer. The
    // final exec keeps the same pid, and with it the namespaces, alive.
    const std::string script = std::string("set -e; ip link set lo up; sysctl -qw ") + dad +
                               "; mkdir -p /run/dbus /run/avahi-daemon"
                               "; mount -t tmpfs tmpfs /run/dbus; mount -t tmpfs tmpfs /run/avahi-daemon"
                               "; echo ready; exec sleep 100000";
    GF_TRY(lab->holder_, Child::spawn({"unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script}));
    // Until "ready" appears the holder may not have entered its new namespaces, and its pid would
    // still lead to the old ones.
    if (!lab->holder_->wait_for_line("ready", 5s)) return Error::message("the peer namespace did not start");
    const std::string peer = std::to_string(lab->holder_->pid());
    GF_TRY_VOID(run({"ip", "link", "set", "lo", "up"}));
    // Naming the holder's pid as netns creates the far end directly in the peer, so it needs no
    // separate move.
    GF_TRY_VOID(run({"ip", "link", "add", kLocalIf, "type", "veth", "peer", "name", kPeerIf, "netns", peer}));
    GF_TRY_VOID(run({"ip", "addr", "add", std::string(kLocalV4) + "/24", "dev", kLocalIf}));
    GF_TRY_VOID(run({"ip", "link", "set", kLocalIf, "up"}));
    // The /24 route does not cover multicast and there is no default route, so mDNS packets need
    // this one to find the interface.
    GF_TRY_VOID(run({"ip", "route", "add", "224.0.0.0/4", "dev", kLocalIf}));
    GF_TRY_VOID(run(lab->in_peer({"ip", "addr", "add", std::string(kPeerV4) + "/24", "dev", kPeerIf})));
    GF_TRY_VOID(run(lab->in_peer({"ip", "link", "set", kPeerIf, "up"})));
    GF_TRY_VOID(run(lab->in_peer({"ip", "route", "add", "224.0.0.0/4", "dev", kPeerIf})));
    // Both ends carry a link-local IPv6 address once the link is up.
    for (int i = 0; i < 100; ++i) {
        auto local = run_program({"ip", "-6", "addr", "show", "dev", kLocalIf, "scope", "link"}, 5s);
        auto remote = lab->peer_link_local6();
        if (local && local->out.find("fe80") != std::string::npos && remote) return lab;
        std::this_thread::sleep_for(20ms);
    }
    return Error::message("the veth link did not come up");
}

// An empty argv gives the bare nsenter prefix, which announced_from_peer relies on. Only the
// network and mount namespaces are entered.
std::vector<std::string> MdnsLab::in_peer(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"nsenter", "-t", std::to_string(holder_->pid()), "-n", "-m"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

Result<std::string> MdnsLab::run_in_peer(std::vector<std::string> argv) const {
    GF_TRY(auto out, run_program(in_peer(std::move(argv)), 10s));
    if (out.exit_status != 0) return Error::message("command in the peer failed: " + out.err);
    return out.out;
}

Result<std::string> MdnsLab::peer_link_local6() const {
    GF_TRY(auto out, run_in_peer({"ip", "-6", "-o", "addr", "show", "dev", kPeerIf, "scope", "link"}));
    const size_t at = out.find("fe80");
    if (at == std::string::npos) return Error::message("the peer has no link-local address");
    // The address ends at the prefix length: "fe80::.../64" loses its "/64". No interface scope is
    // added, though connecting to a link-local address needs one.
    const size_t end = out.find('/', at);
    return out.substr(at, end - at);
}

Status MdnsLab::start_avahi() {
    // The bus prints its address, starting with "unix:", on standard output. The daemon registers
    // on this bus, so it is started only after that line.
    GF_TRY(bus_, Child::spawn(in_peer({"dbus-daemon", "--system", "--nofork", "--nopidfile", "--print-address=1"})));
    if (!bus_->wait_for_line("unix:", 5s)) return Error::message("the system bus did not start");
    GF_TRY(avahi_, Child::spawn(in_peer({"sh", "-c",
                                         "exec avahi-daemon --no-drop-root --no-rlimits --no-chroot --no-proc-title "
                                         "2>&1"})));
    if (!avahi_->wait_for_line("Server startup complete", 10s))
        return Error::message("avahi-daemon did not start: " + avahi_->output());
    return {};
}

// The service lasts as long as the returned Child: dropping it kills the publisher, and the daemon
// then withdraws the entry. The second "sh" fills $0, so name, type, port and TXT items arrive
// through "$@" as separate words, with spaces and quotes in a name left intact.
Result<std::unique_ptr<Child>> MdnsLab::avahi_publish(const std::string& name, int port,
                                                      const std::vector<std::string>& txt) {
    // It reports on standard error.
    std::vector<std::string> argv = {"sh", "-c", "exec avahi-publish-service \"$@\" 2>&1", "sh",
                                     name, "_glimmerframe._tcp", std::to_string(port)};
    argv.insert(argv.end(), txt.begin(), txt.end());
    GF_TRY(auto child, Child::spawn(in_peer(argv)));
    if (!child->wait_for_line("Established", 10s)) return Error::message("avahi-publish-service did not establish");
    return child;
}

// Needs no start_avahi, since the script does its own announcing. The caller must keep the
// returned Child for as long as the announcement should last.
Result<std::unique_ptr<Child>> MdnsLab::zeroconf_publish(const std::vector<std::string>& args) {
    const char* source = std::getenv("GF_SOURCE_DIR");
    if (source == nullptr) return Error::message("GF_SOURCE_DIR is not set");
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(source) + "/tests/support/mdns_announce.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    GF_TRY(auto child, Child::spawn(in_peer(argv)));
    if (!child->wait_for_line("announced", 10s)) return Error::message("the zeroconf announcer did not start");
    return child;
}

// Replaces launcher and extra_args outright, so anything the caller had put in them is lost; the
// other options pass through.
testing::FakePhoneOptions announced_from_peer(const MdnsLab& lab, testing::FakePhoneOptions o) {
    o.launcher = lab.in_peer({});
    o.extra_args = {"--host", MdnsLab::kPeerV4, "--announce", "Fake Phone"};
    return o;
}

}  // namespace glimmerframe::testkit
