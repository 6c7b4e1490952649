// Starts tests/support/fake_phone.py (the phone's side of the link, written
// independently of the library) and reads what it logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace glimmerframe::testing {

struct FakePhoneOptions {
    // JSON step list, or {"connections": [[...], ...]}; empty: pair when
    // asked, then greet.
    std::string scenario;
    int connections = 1;
    std::string identity;  // PEM file that keeps the phone's certificate
    std::string secret;    // QR one-time secret, base64url
    std::vector<std::string> extra_args;
    // Runs the fake through this command (looked up on PATH), for example
    // to enter another network namespace.
    std::vector<std::string> launcher;
};

class FakePhone {
public:
    // Starts the fake and waits until it listens; fails the test (throws)
    // when it does not come up within 10 s.
    explicit FakePhone(const FakePhoneOptions& options = {});
    ~FakePhone();
    FakePhone(const FakePhone&) = delete;
    FakePhone& operator=(const FakePhone&) = delete;

    int port() const { return port_; }
    // The phone's certificate fingerprint, base64url text.
    const std::string& fingerprint() const { return fingerprint_; }
    // "127.0.0.1:<port>"
    std::string address_text() const;

    // Waits for the fake to exit (it does after its connections); true when it did.
    bool wait_exit(std::chrono::milliseconds timeout);

    // Every log record so far.
    std::vector<nlohmann::json> log() const;
    // Records with this "event".
    std::vector<nlohmann::json> events(const std::string& event) const;
    // Frames the fake received from the computer, optionally of one type.
    std::vector<nlohmann::json> received(std::optional<int> type = std::nullopt) const;
    // Frames the fake sent, optionally of one type.
    std::vector<nlohmann::json> sent(std::optional<int> type = std::nullopt) const;
    // Waits until a record with this event (and type, when given) is logged.
    bool wait_for(const std::string& event, std::optional<int> type,
                  std::chrono::milliseconds timeout) const;

    const std::string& log_path() const { return log_path_; }
    const std::string& dir() const { return dir_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string fingerprint_;
    std::string dir_;
    std::string log_path_;
};

// Path of the fake phone script in the source tree.
std::string fake_phone_script();

// A phone that greets and then streams the 320 × 240 H.264 fixture in a loop,
// for any number of connections.
FakePhoneOptions streaming_phone_options();

// Small settings for an App that streams from the fake phone (320 × 240 at
// 15 fps, onboarded, no video device), saved in the configuration folder
// under `home`.
void save_live_settings(const std::filesystem::path& home, bool auto_connect);

// The fake phone paired with this computer and the settings above.
void prepare_live_home(const FakePhone& phone, const std::filesystem::path& home, bool auto_connect = false);

// Stores the fake phone as paired with this computer's identity (in the
// configuration folder the environment names, or `config` when given).
void pair_with_this_computer(const FakePhone& phone,
                             const std::optional<std::filesystem::path>& config = std::nullopt);

}  // namespace glimmerframe::testing
