/*
 * Feeds sound to a virtual PulseAudio microphone through a FIFO. Creation comes first: it reuses
 * or loads a pipe-source module, opens the FIFO's write end and hands the descriptor to a shared
 * PipeSource. Each packet then gets its gain and peak measurement, and goes straight into the
 * FIFO, or into the prebuffer when the FIFO has run dry. Status reads use the atomics and
 * last_write_mutex, so they do not wait for the prebuffer lock.
 */
#include "media/audio/pipe_source.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "records/folders.h"
#include "base/process.h"
#include "base/text.h"

namespace glimmerframe {
namespace {

constexpr const char* kTarget = "glimmerframe_receiver::audio::pipe_source";
constexpr auto kPactlTimeout = std::chrono::seconds(10);

std::shared_ptr<spdlog::logger> log() { return logging::get(kTarget); }

// Bytes waiting in the FIFO; a failed query counts as empty.
std::size_t queued_bytes(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0 || n < 1) return 0;
    return static_cast<std::size_t>(n);
}

// The FIFO path as a PulseAudio module-argument value: bare when it needs no
// quoting, else in double quotes with '"' and '\' escaped. Control characters
// would break the module listing that finds the module again: refused.
Result<std::string> module_argument_value(const std::string& path) {
    bool needs_quotes = path.empty();
    for (unsigned char c : path) {
        // Tested as unsigned char so that UTF-8 bytes from 0x80 up are not taken for negative
        // values below 0x20.
        if (c < 0x20 || c == 0x7f)
            return Error::message("the microphone FIFO path " + logging::escape_control(path) +
                                   " has control characters PulseAudio cannot take");
        if (c == ' ' || c == '"' || c == '\'' || c == '\\') needs_quotes = true;
    }
    if (!needs_quotes) return path;
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Opens the FIFO's write end without creating it; refuses anything but a
// FIFO of this user (a link or a planted file must not get our sound).
Result<int> open_fifo(const std::filesystem::path& path) {
    // With O_NONBLOCK, a write-only open of a FIFO that nobody reads fails with ENXIO instead of
    // waiting, so success also shows that a reader exists. O_CLOEXEC keeps the descriptor out of
    // programs started later.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::io(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return Error::io(e);
    }
    if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return Error::message("not a FIFO owned by this user");
    }
    return fd;
}

}  // namespace

PipeSource::~PipeSource() {
    if (fd >= 0) ::close(fd);
}

float microphone_gain(double mic_gain_db) {
    // std::clamp would pass NaN through, so it becomes 0 dB, a gain of 1.
    if (std::isnan(mic_gain_db)) mic_gain_db = 0.0;
    // Amplitude decibels: 20 dB gives 10, 24 dB about 15.85, and a negative setting gives 1.
    return static_cast<float>(std::pow(10.0, std::clamp(mic_gain_db, 0.0, 24.0) / 20.0));
}

void fifo_write(PipeSource& source, std::span<const std::uint8_t> samples) {
    std::size_t queued = queued_bytes(source.fd);
    // More than kMicPipeBytes can be queued when the pipe could not be shrunk; the test keeps the
    // unsigned subtraction from wrapping.
    std::size_t room = queued <= kMicPipeBytes ? kMicPipeBytes - queued : 0;
    // Rounded down to whole chunks: with 1000 bytes queued, room is 3096, so of 3840 new bytes
    // 2880 are kept and one chunk is counted as dropped.
    std::size_t keep = std::min(room, samples.size()) / kMicChunkBytes * kMicChunkBytes;
    if (samples.size() > keep) {
        source.drops.fetch_add((samples.size() - keep) / kMicChunkBytes, std::memory_order_relaxed);
    }
    if (keep == 0) return;
    const std::uint8_t* p = samples.data() + (samples.size() - keep);
    std::size_t left = keep;
    while (left > 0) {
        ssize_t n = ::write(source.fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        std::string why = n == 0 ? std::string("nothing was written") : std::string(std::strerror(errno));
        if (auto count = source.write_failures.hit()) {
            if (*count == 1)
                log()->warn("microphone write failed: {}", why);
            else
                log()->warn("microphone write failed: {} ({} times since the last report)", why, *count);
        }
        return;
    }
}

void feed_microphone(PipeSource& source, std::span<const std::uint8_t> samples) {
    const std::size_t count = samples.size() / 2;
    std::vector<std::uint8_t> out(count * 2);
    const float gain = source.gain.load(std::memory_order_relaxed);
    std::int32_t peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Samples are little-endian: bytes 0x34 0x12 give 0x1234, and the cast turns 0xffff into
        // -1.
        auto s = static_cast<std::int16_t>(samples[2 * i] | (samples[2 * i + 1] << 8));
        std::int16_t r = s;
        if (gain != 1.0f) {
            float v = static_cast<float>(s) * gain;
            // Converting NaN or an out-of-range float to an integer is undefined, hence this test
            // and the clamp: 20000 at gain 2 becomes 32767, not 40000.
            if (std::isnan(v)) v = 0.0f;
            v = std::clamp(v, -32768.0f, 32767.0f);
            r = static_cast<std::int16_t>(v);
        }
        out[2 * i] = static_cast<std::uint8_t>(r & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(r) >> 8) & 0xff);
        // Widened first because the magnitude of -32768 does not fit 16 bits; it gives a level of
        // exactly 1.0.
        peak = std::max(peak, std::abs(static_cast<std::int32_t>(r)));
    }
    source.level.store(static_cast<float>(peak) / 32768.0f, std::memory_order_relaxed);

    bool continuous = false;
    {
        std::lock_guard lock(source.last_write_mutex);
        auto now = std::chrono::steady_clock::now();
        // False for the first packet and after a pause of 100 ms or more, so neither is counted as
        // a gap.
        continuous = source.last_write && now - *source.last_write < std::chrono::milliseconds(100);
        source.last_write = now;
    }

    // Held through fifo_write as well, so two calls cannot interleave or both claim the same room.
    std::lock_guard lock(source.prebuffer_mutex);
    // A non-empty prebuffer means gathering is under way; the FIFO is not consulted then, so newer
    // sound cannot pass what is waiting, and a gap is counted only when gathering starts.
    if (source.prebuffer.empty()) {
        int queued = 0;
        if (::ioctl(source.fd, FIONREAD, &queued) == 0 && queued > 0) {
            // The reader is still being served: no added delay.
            fifo_write(source, out);
            return;
        }
        if (continuous) source.gaps.fetch_add(1, std::memory_order_relaxed);
    }
    source.prebuffer.insert(source.prebuffer.end(), out.begin(), out.end());
    // Three 960-byte packets reach 2880 bytes and leave together; the swap empties the prebuffer,
    // so the next packet looks at the FIFO again.
    if (source.prebuffer.size() >= kMicPrebufferBytes) {
        std::vector<std::uint8_t> all;
        all.swap(source.prebuffer);
        fifo_write(source, all);
    }
}

std::optional<MicStatus> microphone_status(const std::shared_ptr<PipeSource>& source) {
    if (!source) return std::nullopt;
    MicStatus status;
    {
        std::lock_guard lock(source->last_write_mutex);
        if (!source->last_write) {
            status.seconds_since_audio = std::numeric_limits<float>::infinity();
        } else {
            auto now = std::chrono::steady_clock::now();
            auto since = now > *source->last_write ? now - *source->last_write : std::chrono::steady_clock::duration{};
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
            status.seconds_since_audio = static_cast<float>(ns / 1'000'000'000) +
                                         static_cast<float>(ns % 1'000'000'000) / 1e9f;
        }
    }
    // The stored peak outlives its packet, so it reads as 0 once 0.25 s pass without a new one;
    // infinity, for no packet yet, does too.
    status.level = status.seconds_since_audio < 0.25f ? source->level.load(std::memory_order_relaxed) : 0.0f;
    // Two bytes a sample: 960 queued bytes are 480 samples, or 10 ms. Sound still in the prebuffer
    // is not included.
    status.buffered_ms = static_cast<float>(queued_bytes(source->fd)) * 0.5f / 48000.0f * 1000.0f;
    status.dropped_chunks = source->drops.load(std::memory_order_relaxed);
    status.gaps = source->gaps.load(std::memory_order_relaxed);
    return status;
}

void unload_pulse_module(const std::string& module_id) {
    (void)run_program({"pactl", "unload-module", module_id}, kPactlTimeout);
}

Result<std::filesystem::path> microphone_fifo_path() {
    // The session's runtime folder is used as it is (not created here);
    // without one, this user's private fallback, never a shared folder.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kMicFifoName;
    GF_TRY(std::filesystem::path dir, runtime_dir());
    return dir / kMicFifoName;
}

Result<std::shared_ptr<PipeSource>> create_virtual_microphone() {
    GF_TRY(auto fifo, microphone_fifo_path());
    return create_virtual_microphone(fifo);
}

// Goes through the listed modules before loading, so that a usable one is kept. A failed listing
// is not fatal: loading is tried anyway.
Result<std::shared_ptr<PipeSource>> create_virtual_microphone(const std::filesystem::path& fifo) {
    GF_TRY(std::string file_value, module_argument_value(fifo.string()));
    // The closing space makes the match whole, so a longer name that begins with glimmerframe_mic
    // does not match.
    const std::string source_search = std::string("source_name=") + kMicSourceName + " ";
    const std::string file_search = "file=" + file_value + " ";

    std::optional<int> fd;
    auto listing = run_program({"pactl", "list", "modules", "short"}, kPactlTimeout);
    if (listing.ok()) {
        std::string text = utf8_lossy(listing->out);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find("module-pipe-source") == std::string::npos ||
                line.find(source_search) == std::string::npos)
                continue;
            std::string id(trim(std::string_view(line).substr(0, line.find_first_of(" \t\n\v\f\r"))));
            if (id.empty()) continue;
            // Once fd is set, later matches fall through and are unloaded as duplicates, as are
            // those with another FIFO path or one that cannot be opened.
            if (!fd && line.find(file_search) != std::string::npos) {
                auto opened = open_fifo(fifo);
                if (opened.ok()) {
                    fd = *opened;
                    continue;
                }
            }
            log()->info("removing an unusable Glimmer Frame microphone (module {})", logging::escape_control(id));
            unload_pulse_module(id);
        }
    }

    if (fd) {
        log()->info("reusing the virtual microphone \"{}\"", kMicDescription);
    } else {
        // source_name and file come before format because the searches above expect a space after
        // each value. The nested quotes hold the description, which has spaces, together.
        auto loaded = run_program({"pactl", "load-module", "module-pipe-source",
                                   std::string("source_name=") + kMicSourceName, "file=" + file_value,
                                   "format=s16le", "rate=48000", "channels=1",
                                   std::string("source_properties='device.description=\"") + kMicDescription +
                                       "\" device.icon_name=audio-input-microphone'"},
                                  kPactlTimeout);
        if (!loaded.ok()) {
            if (loaded.error().errnum() == ETIMEDOUT)
                return Error::message("could not create the microphone: " + loaded.error().to_string());
            return Error::message(std::string("pactl is not installed (") + std::strerror(loaded.error().errnum()) +
                                   "); it comes with PipeWire or PulseAudio");
        }
        if (loaded->exit_status != 0) {
            // pactl may fail without a word; its end then says what happened.
            std::string why(trim(utf8_lossy(loaded->err)));
            if (why.empty()) why = "pactl " + program_end_text(*loaded) + " without a message";
            return Error::message("could not create the microphone: " + why);
        }
        std::string id(trim(utf8_lossy(loaded->out)));
        // Must follow the load: open_fifo creates nothing and needs the module's read end open.
        auto opened = open_fifo(fifo);
        if (!opened.ok()) {
            unload_pulse_module(id);
            return std::move(opened).error().context("opening " + fifo.string());
        }
        fd = *opened;
    }

    // A default Linux pipe of 65536 bytes would hold about 683 ms at 96000 bytes a second. Failure
    // only warns, since fifo_write applies the same limit to the queued bytes itself.
    if (::fcntl(*fd, F_SETPIPE_SZ, static_cast<int>(kMicPipeBytes)) < 0)
        log()->warn("could not shrink the microphone pipe; audio may lag");
    log()->info("virtual microphone \"{}\" ready", kMicDescription);
    // Ownership of the descriptor passes to the PipeSource, whose destructor closes it.
    return std::make_shared<PipeSource>(*fd);
}

}  // namespace glimmerframe
