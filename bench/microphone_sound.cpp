// Whether sound is lost on its way through the virtual microphone while a
// program records it: a private PulseAudio daemon, the microphone made as
// the engine makes it, `parec` recording its source, and the phone's steady
// 48 kHz sound fed in 10 ms packets at the real pace for 60 s (the seconds
// are the first argument). Each sample carries its own number, so the
// recording shows every sample lost, repeated or stuffed in. Prints the
// samples fed and read, the breaks in the numbering, and the microphone's
// gap and drop counters. Measured here: 2,880,000 samples fed and read in
// 60 s, no break, 1996 gaps (33.3 a second), no drop.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "helpers/pulse_daemon.h"
#include "media/audio/pipe_source.h"

using namespace glimmerframe;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPacketSamples = 480;    // 10 ms
constexpr std::uint32_t kCycle = 30000;  // sample numbers wrap here

// Sample n as 16-bit little-endian: its number modulo kCycle.
void put_sample(std::vector<std::uint8_t>& out, std::uint64_t n) {
    const auto v = static_cast<std::uint16_t>(n % kCycle);
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

struct Breaks {
    std::uint64_t count = 0;       // places where the numbering does not go on by one
    std::int64_t samples_off = 0;  // their sum: positive is lost, negative stuffed in
};

Breaks numbering_breaks(const std::string& raw) {
    Breaks b;
    const std::size_t n = raw.size() / 2;
    auto at = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(raw[2 * i]) |
                                          (static_cast<std::uint8_t>(raw[2 * i + 1]) << 8));
    };
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t expected = (at(i - 1) + 1) % kCycle;
        if (at(i) == expected) continue;
        ++b.count;
        b.samples_off += (static_cast<std::int64_t>(at(i)) - expected + kCycle) % kCycle;
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    testing::PulseDaemon daemon;
    if (!daemon.started()) {
        std::fprintf(stderr, "pulseaudio did not start\n");
        return 1;
    }
    auto made = create_virtual_microphone();
    if (!made.ok()) {
        std::fprintf(stderr, "no microphone: %s\n", made.error().to_string().c_str());
        return 1;
    }
    PipeSource& mic = **made;

    testing::SourceRecording recording("glimmerframe_mic", std::chrono::seconds(seconds + 4));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // parec connects

    const std::uint64_t packets = static_cast<std::uint64_t>(seconds) * 100;
    std::uint64_t sample = 0;
    const auto start = Clock::now();
    for (std::uint64_t p = 0; p < packets; ++p) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(kPacketSamples * 2);
        for (int i = 0; i < kPacketSamples; ++i) put_sample(bytes, sample++);
        feed_microphone(mic, bytes);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (p + 1)));
    }
    const double fed_for = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t gaps = mic.gaps.load(), drops = mic.drops.load();
    std::size_t held_back = 0;
    {
        std::lock_guard lock(mic.prebuffer_mutex);
        held_back = mic.prebuffer.size() / 2;
    }

    const std::string raw = recording.wait();
    const std::uint64_t read = raw.size() / 2;
    const Breaks breaks = numbering_breaks(raw);
    std::printf("fed %llu samples in %.1f s; %zu still held back at the end\n",
                static_cast<unsigned long long>(sample), fed_for, held_back);
    std::printf("read from the source: %llu samples (%lld fewer than fed and written)\n",
                static_cast<unsigned long long>(read),
                static_cast<long long>(sample - held_back) - static_cast<long long>(read));
    std::printf("breaks in the numbering: %llu (%lld samples)\n", static_cast<unsigned long long>(breaks.count),
                static_cast<long long>(breaks.samples_off));
    std::printf("gaps counted: %llu (%.1f a second); chunks dropped: %llu\n", static_cast<unsigned long long>(gaps),
                static_cast<double>(gaps) / fed_for, static_cast<unsigned long long>(drops));
    return 0;
}
