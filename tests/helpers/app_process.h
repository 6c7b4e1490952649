// Runs glimmerframe-app (or a program built on its library) as a user
// would: its own home, configuration, state and runtime folders, outputs
// to files, extra environment on request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace glimmerframe::testing {

struct AppProcessOptions {
    std::string exe = std::string(GF_BINARY_DIR) + "/glimmerframe-app";
    std::vector<std::string> args;
    // Put before the program (e.g. "unshare", "-m", ...); the program's path
    // and arguments follow.
    std::vector<std::string> prefix;
    // Set (or, with no value, removed) after the folder variables.
    std::map<std::string, std::optional<std::string>> env;
};

class AppProcess {
public:
    AppProcess(const std::filesystem::path& home, AppProcessOptions options = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo) const;
    // Exit status (128 + signal when killed), or -1 when still running after `timeout`.
    int wait(std::chrono::milliseconds timeout);
    bool running();
    std::string out() const;
    std::string err() const;

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The folders AppProcess gives the program under `home`.
std::filesystem::path app_runtime_dir(const std::filesystem::path& home);
std::filesystem::path app_state_dir(const std::filesystem::path& home);

}  // namespace glimmerframe::testing
