// Runs glimmerframe-receiver as a user would, for the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/temp_dir.h"

namespace glimmerframe::testing {

// One run of the program with its own home and configuration folder;
// standard input is a pipe the test writes to, the outputs go to files.
class Receiver {
public:
    // With `own_runtime_dir` false the program keeps this process's
    // XDG_RUNTIME_DIR (a test's PulseAudio daemon lives there).
    Receiver(const std::filesystem::path& home, std::vector<std::string> args, bool own_runtime_dir = true);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    void type(const std::string& line);
    void close_input();
    // The exit status, or -1 when still running after `timeout`.
    int wait(std::chrono::milliseconds timeout);
    std::string out() const;
    std::string err() const;
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const;
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    std::filesystem::path home_, out_, err_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = -1;
};

}  // namespace glimmerframe::testing
