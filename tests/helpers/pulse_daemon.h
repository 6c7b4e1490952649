// A private PulseAudio daemon for tests: its own runtime folder and home,
// reachable by pactl, parec and the library through XDG_RUNTIME_DIR.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace glimmerframe::testing {

class PulseDaemon {
public:
    // Starts the daemon and points this process's XDG_RUNTIME_DIR and HOME at
    // its folders (restored by the destructor). started() tells whether it came up.
    PulseDaemon();
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool started() const { return started_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& runtime_dir() const { return runtime_; }

    // Runs pactl with these arguments; the standard output, or "" on failure.
    std::string pactl(std::vector<std::string> args) const;
    // The lines of "pactl list modules short" that load module-pipe-source.
    std::vector<std::string> pipe_source_modules() const;
    // The source names of "pactl list sources short".
    std::vector<std::string> source_names() const;

private:
    std::filesystem::path root_, runtime_;
    pid_t pid_ = -1;
    bool started_ = false;
    std::string old_runtime_, old_home_;
    bool had_runtime_ = false, had_home_ = false;
};

// Records `duration` of raw s16le mono 48 kHz sound from a source with parec,
// started in the background; wait() returns the bytes.
class SourceRecording {
public:
    SourceRecording(const std::string& source, std::chrono::milliseconds duration);
    ~SourceRecording();
    std::string wait();

private:
    pid_t pid_ = -1;
    std::filesystem::path file_;
};

// sox's "stat" figures of raw s16le mono 48 kHz sound.
struct SoundStats {
    double rough_frequency = 0;
    double maximum_amplitude = 0;  // 0..1
    double rms_amplitude = 0;
};
SoundStats measure_sound(const std::string& raw);

}  // namespace glimmerframe::testing
