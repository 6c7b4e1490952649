// The virtual microphone: a PulseAudio pipe source fed through a FIFO with
// 16-bit mono sound at 48 kHz, kept at a short, bounded delay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logging.h"

namespace glimmerframe {

inline constexpr const char* kMicSourceName = "glimmerframe_mic";
inline constexpr const char* kMicDescription = "Glimmer Frame Microphone";
inline constexpr const char* kMicFifoName = "glimmerframe-mic.fifo";
// 10 ms of 16-bit mono sound at 48 kHz: the unit sound is dropped in.
inline constexpr std::size_t kMicChunkBytes = 960;
// What the FIFO may hold (about 43 ms).
inline constexpr std::size_t kMicPipeBytes = 4096;
// Sound gathered after an underrun before the reader gets any (30 ms).
inline constexpr std::size_t kMicPrebufferBytes = 2880;

// The microphone's writer state, shared by the engine, the session and the
// window. Owns the FIFO's write end.
struct PipeSource {
    explicit PipeSource(int fifo_fd) : fd(fifo_fd) {}
    ~PipeSource();
    PipeSource(const PipeSource&) = delete;
    PipeSource& operator=(const PipeSource&) = delete;

    std::mutex prebuffer_mutex;
    std::vector<std::uint8_t> prebuffer;  // guarded by prebuffer_mutex

    std::mutex last_write_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_write;  // guarded by last_write_mutex

    std::atomic<std::uint64_t> drops{0};  // 960-byte chunks thrown away
    std::atomic<std::uint64_t> gaps{0};   // underruns while sound kept coming
    std::atomic<float> gain{1.0f};        // linear gain, relaxed
    std::atomic<float> level{0.0f};       // peak of the last packet, 0..1, relaxed

    const int fd;

    logging::LogThrottle write_failures;
};

// Figures for the window's microphone chip and health popup.
struct MicStatus {
    std::uint64_t dropped_chunks = 0;
    std::uint64_t gaps = 0;
    float level = 0.0f;
    float seconds_since_audio = 0.0f;
    float buffered_ms = 0.0f;
};

// Linear gain for a gain setting in decibels, limited to 0..24 dB.
float microphone_gain(double mic_gain_db);

// Writes whole 10 ms chunks of the newest sound, never more than the FIFO's
// 4096 bytes can take; what does not fit is dropped (and counted) from the
// oldest end. Never blocks.
void fifo_write(PipeSource& source, std::span<const std::uint8_t> samples);

// Applies the gain, records the level, and after an underrun holds sound back
// until 30 ms are gathered. Runs on the session thread.
void feed_microphone(PipeSource& source, std::span<const std::uint8_t> samples);

// None when there is no microphone.
std::optional<MicStatus> microphone_status(const std::shared_ptr<PipeSource>& source);

// Runs "pactl unload-module ID" and ignores whatever comes of it.
void unload_pulse_module(const std::string& module_id);

// Where the microphone's FIFO lives: XDG_RUNTIME_DIR when set, else this
// user's private runtime folder.
Result<std::filesystem::path> microphone_fifo_path();

// Finds and reuses a working pipe-source module left by an earlier run,
// removes broken or duplicate ones, loads a new one when needed, and opens
// its FIFO. The returned source has gain 1.0.
Result<std::shared_ptr<PipeSource>> create_virtual_microphone();
// The same with the FIFO path given.
Result<std::shared_ptr<PipeSource>> create_virtual_microphone(const std::filesystem::path& fifo);

}  // namespace glimmerframe
