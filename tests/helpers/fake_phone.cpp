/*
 * Runs the Python fake phone as a child process and lets tests query what it did. The constructor
 * starts it and reads one line from its standard output to learn the port and fingerprint;
 * everything later comes from the log file, which is read afresh for each query. The query methods
 * build on each other: log() parses, events() filters by event, and frames() filters by type. The
 * helpers at the end prepare the pairing and settings for an app that connects to it.
 */
#include "helpers/fake_phone.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helpers/media_helpers.h"
#include "link/identity.h"
#include "link/paired_phones.h"
#include "records/settings.h"

namespace glimmerframe::testing {

std::string fake_phone_script() {
    // The environment variable wins over the path compiled in.
    const char* dir = std::getenv("GF_SOURCE_DIR");
#ifdef GF_SOURCE_DIR
    if (!dir) dir = GF_SOURCE_DIR;
#endif
    if (!dir) throw std::runtime_error("GF_SOURCE_DIR is not set");
    return std::string(dir) + "/tests/support/fake_phone.py";
}

FakePhone::FakePhone(const FakePhoneOptions& options) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/gf-fake-phone-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    log_path_ = dir_ + "/phone.log";

    std::vector<std::string> args = {"/usr/bin/python3", fake_phone_script(), "--log", log_path_,
                                     "--connections", std::to_string(options.connections)};
    if (!options.scenario.empty()) {
        args.push_back("--scenario");
        args.push_back(options.scenario);
    }
    if (!options.identity.empty()) {
        args.push_back("--identity");
        args.push_back(options.identity);
    }
    if (!options.secret.empty()) {
        args.push_back("--secret");
        args.push_back(options.secret);
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    // Inserted in front last, so the whole Python command becomes the launcher's arguments.
    args.insert(args.begin(), options.launcher.begin(), options.launcher.end());

    int out[2];
    // Close-on-exec drops both pipe ends in the child at execvp. The dup2 copy on descriptor 1
    // does not inherit the flag and stays open as its output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    // These pointers refer into args, which must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file at once
    // instead of using up the ten seconds.
    close(out[1]);

    // The first line: "listening port=N fingerprint=F".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The line may arrive in pieces, so reading goes on until a newline, with each poll given only
    // the time left.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    auto p = line.find("port=");
    auto f = line.find("fingerprint=");
    // Reached after a timeout, an early exit or an unexpected line. The destructor does not run
    // when a constructor throws, so the child is killed and reaped here.
    if (p == std::string::npos || f == std::string::npos) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("fake phone did not start: " + line);
    }
    // 5 and 12 are the lengths of "port=" and "fingerprint=". From "listening port=4711
    // fingerprint=abc", atoi stops at the space and gives 4711, and the rest is "abc" plus the
    // line ending trimmed below.
    port_ = std::atoi(line.c_str() + p + 5);
    fingerprint_ = line.substr(f + 12);
    while (!fingerprint_.empty() && (fingerprint_.back() == '\n' || fingerprint_.back() == '\r'))
        fingerprint_.pop_back();
}

FakePhone::~FakePhone() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Gives the fake two seconds to end by itself after SIGTERM before it is killed.
        if (!wait_exit(std::chrono::seconds(2))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Setting this variable, even to nothing, keeps the folder and log for a look after the test.
    if (!dir_.empty() && !std::getenv("GF_KEEP_FAKE_PHONE_LOG")) {
        unlink(log_path_.c_str());
        rmdir(dir_.c_str());
    }
}

std::string FakePhone::address_text() const { return "127.0.0.1:" + std::to_string(port_); }

bool FakePhone::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // An error counts as gone too, as there is no child left to wait for. Clearing pid_ keeps
        // the destructor from signalling a reused pid.
        if (r == pid_ || r < 0) {
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<nlohmann::json> FakePhone::log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions off, a line the fake has only half written comes back as discarded. It
        // is skipped now and picked up by a later read once complete.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> FakePhone::events(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& j : log())
        if (j.value("event", "") == event) out.push_back(j);
    return out;
}

// Without a type all records pass. A record lacking "type" counts as -1, so it does not match an
// ordinary frame type.
static std::vector<nlohmann::json> frames(const std::vector<nlohmann::json>& records,
                                          std::optional<int> type) {
    std::vector<nlohmann::json> out;
    for (auto& j : records)
        if (!type || j.value("type", -1) == *type) out.push_back(j);
    return out;
}

std::vector<nlohmann::json> FakePhone::received(std::optional<int> type) const {
    return frames(events("recv"), type);
}

std::vector<nlohmann::json> FakePhone::sent(std::optional<int> type) const {
    return frames(events("sent"), type);
}

bool FakePhone::wait_for(const std::string& event, std::optional<int> type,
                         std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looks before checking the deadline, so a record already logged is found even with a zero
        // timeout.
        if (!frames(events(event), type).empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void pair_with_this_computer(const FakePhone& phone, const std::optional<std::filesystem::path>& config) {
    auto identity = config ? load_identity(*config) : load_identity();
    // A failed ASSERT returns from this helper only; the calling test goes on unless it checks for
    // fatal failures itself.
    ASSERT_TRUE(identity.ok()) << identity.error().to_string();
    auto fp = parse_fingerprint(phone.fingerprint());
    ASSERT_TRUE(fp.ok()) << phone.fingerprint();
    ASSERT_TRUE(add_paired_phone(*(*identity)->paired_phones, *fp, "Fake Phone", std::nullopt).ok());
}

FakePhoneOptions streaming_phone_options() {
    FakePhoneOptions o;
    o.connections = 0;
    // The fixture path is pasted into the JSON unescaped, so it must hold no quotes or
    // backslashes.
    o.scenario = R"([{"do":"greet"},{"do":"video","file":")" + video_fixture("block-320x240.h264") +
                 R"(","fps":15,"loop":true}])";
    return o;
}

void save_live_settings(const std::filesystem::path& home, bool auto_connect) {
    Settings settings;
    settings.width = 320;
    settings.height = 240;
    settings.fps = 15;
    settings.auto_connect = auto_connect;
    settings.onboarded = true;
    settings.device = (home / "no-video-device").string();
    ASSERT_TRUE(save_settings_to(home / "config" / "glimmerframe", settings).ok());
}

void prepare_live_home(const FakePhone& phone, const std::filesystem::path& home, bool auto_connect) {
    // Pairs in the configuration folder the environment names, while the settings go under home;
    // the environment must already point into home for an app to find both.
    pair_with_this_computer(phone);
    save_live_settings(home, auto_connect);
}

}  // namespace glimmerframe::testing
