/*
 * Checks how microphone sound travels from PCM blocks into a named pipe that a PulseAudio pipe
 * source reads. The early tests put a PipeSource on the write end of a private FIFO and read the
 * other end themselves, so they can set how full the pipe is before a call and compare exact bytes
 * after it. There feed_microphone applies the gain, records the level, holds sound back while the
 * FIFO is empty and hands it to fifo_write, which works in 960-byte chunks, 10 ms of 48 kHz mono
 * 16-bit sound. The later tests start a daemon each and check how create_virtual_microphone loads,
 * reuses or replaces its module through pactl.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "media/audio/pipe_source.h"
#include "helpers/log_capture.h"
#include "helpers/pulse_daemon.h"
#include "base/process.h"

using namespace glimmerframe;
using glimmerframe::testing::LogCapture;
using glimmerframe::testing::PulseDaemon;
namespace fs = std::filesystem;

namespace {

// A real FIFO with a non-blocking reader, and a PipeSource over its write end.
struct Fifo {
    fs::path dir;
    int reader = -1;
    std::shared_ptr<PipeSource> source;

    explicit Fifo(bool shrink = true) {
        char tmpl[] = "/tmp/gf-fifo-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::path p = dir / "mic.fifo";
        ::mkfifo(p.c_str(), 0600);
        // The read end must be opened first: a non-blocking open for writing fails with ENXIO
        // while a FIFO has no reader. O_NONBLOCK here also keeps this open from waiting for a
        // writer and lets drain() stop at an empty pipe.
        reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
        int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        // With shrink off the pipe keeps the system's default capacity, which lets a test tell a
        // limit on queued sound from the size of the pipe itself.
        if (shrink) ::fcntl(w, F_SETPIPE_SZ, 4096);
        source = std::make_shared<PipeSource>(w);
    }
    ~Fifo() {
        source.reset();
        if (reader >= 0) ::close(reader);
        fs::remove_all(dir);
    }
    // Writes straight to the descriptor, past fifo_write, so the queue can hold any number of
    // bytes, including part of a chunk. A count of 0 writes nothing and still passes.
    void fill(std::size_t n) {
        std::vector<std::uint8_t> bytes(n, 0xAA);
        ASSERT_EQ(::write(source->fd, bytes.data(), n), static_cast<ssize_t>(n));
    }
    // Ends on the first read that gives no data. While the write end is open, an empty pipe gives
    // -1 with EAGAIN rather than 0, so the loop treats both alike.
    std::vector<std::uint8_t> drain() {
        std::vector<std::uint8_t> out;
        std::uint8_t buf[8192];
        ssize_t n;
        while ((n = ::read(reader, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
};

// The period of 251 does not divide the 960-byte chunk: moving on by one chunk shifts the values
// by 207, so a test that compares bytes notices when the wrong chunk was kept.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

// Low byte first, as s16le needs. Going through int16_t and then uint16_t keeps the two's
// complement bits, so -1 becomes ff ff and -32768 becomes 00 80.
std::vector<std::uint8_t> samples_le(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) {
        auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        out.push_back(static_cast<std::uint8_t>(u & 0xff));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// A block of one repeated byte marks its packet, so the value found at an offset tells which
// packet landed there.
std::vector<std::uint8_t> block(std::size_t bytes, std::uint8_t value) { return std::vector<std::uint8_t>(bytes, value); }

}  // namespace

TEST(FifoWriteTest, KeepsTheNewestWholeChunksThatFit) {
    struct Case {
        const char* name;
        bool shrink;
        std::size_t queued, slice, written;
        std::uint64_t drops;
    };
    // Room is counted against 4096 bytes and rounded down to whole chunks. With 1000 queued, 3096
    // bytes are left, which takes 3 chunks (2880); a slice of 3840 holds 4, so the oldest goes and
    // drops becomes 1. With 4800 queued in a larger pipe there is still no room, so both chunks of
    // the slice are dropped. In the last case 5056 bytes hold 5 whole chunks and 4 fit; the odd
    // 256 bytes do not add to drops.
    const Case cases[] = {
        {"empty fifo, 2880 bytes", true, 0, 2880, 2880, 0},
        {"3500 queued, room 596", true, 3500, 1920, 0, 2},
        {"1000 queued, oldest chunk dropped", true, 1000, 3840, 2880, 1},
        {"trailing 40 bytes uncounted", true, 0, 1000, 960, 0},
        {"pipe not shrunk, 4800 queued", false, 4800, 1920, 0, 2},
        {"exactly full", true, 0, 4096 + 960, 3840, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fifo f(c.shrink);
        f.fill(c.queued);
        auto slice = pattern(c.slice);
        fifo_write(*f.source, slice);
        auto got = f.drain();
        ASSERT_EQ(got.size(), c.queued + c.written);
        // What is kept must be the end of the slice. For the 1000-byte slice that is bytes 40 to
        // 999, so the 40 bytes left out are the oldest ones.
        std::vector<std::uint8_t> tail(slice.end() - static_cast<std::ptrdiff_t>(c.written), slice.end());
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + static_cast<std::ptrdiff_t>(c.queued), got.end()), tail);
        EXPECT_EQ(f.source->drops.load(), c.drops);
    }
}

TEST(FifoWriteTest, GoneReaderIsLoggedOnceThenThrottled) {
    // Without this the first write to a pipe with no reader would raise SIGPIPE and end the test
    // program instead of returning EPIPE.
    ignore_sigpipe();  // as both programs do at start-up
    Fifo f;
    ::close(f.reader);
    // Marks the descriptor as closed so that the destructor does not close the same number again,
    // which might by then belong to another open file.
    f.reader = -1;
    LogCapture log;
    for (int i = 0; i < 5; ++i) fifo_write(*f.source, block(960, 1));
    EXPECT_EQ(log.count("microphone write failed: Broken pipe"), 1u);
    // A failed write is not a drop: the counter is for chunks left out for lack of room.
    EXPECT_EQ(f.source->drops.load(), 0u);
}

TEST(FeedMicrophoneTest, GainClampsAndTruncatesAndSetsLevel) {
    struct Case {
        float gain;
        std::vector<std::uint8_t> in, out;
        float level;
    };
    // The level is the peak after gain, divided by 32768: 16384 at gain 0.5 becomes 8192, which
    // gives 0.25. Fractions are cut towards zero, so 3 and -3 become 1 and -1 rather than 2 and
    // -2. At gain 2, 20000 and -20000 stop at the two ends of the 16-bit range.
    const Case cases[] = {
        {1.0f, samples_le({1, -1, 32767, -32768, 12345}), samples_le({1, -1, 32767, -32768, 12345}), 1.0f},
        {2.0f, samples_le({20000, -20000, 100}), samples_le({32767, -32768, 200}), 1.0f},
        {0.5f, samples_le({3, -3, 16384}), samples_le({1, -1, 8192}), 0.25f},
        {3.0f, samples_le({0, 0, 0}), samples_le({0, 0, 0}), 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain);
        // A whole 10 ms chunk, so fifo_write keeps all of it.
        auto in = c.in, want = c.out;
        // Zero samples stay zero at any gain and cannot raise the peak, so the padding leaves the
        // expected level as listed.
        in.resize(960, 0);
        want.resize(960, 0);
        Fifo f;
        f.fill(2);  // a served reader: the block goes straight through
        f.source->gain = c.gain;
        feed_microphone(*f.source, in);
        auto got = f.drain();
        ASSERT_EQ(got.size(), 962u);
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 2, got.end()), want);
        EXPECT_FLOAT_EQ(f.source->level.load(), c.level);
    }
}

TEST(FeedMicrophoneTest, UnderrunHoldsBackThirtyMillisecondsAndCountsGaps) {
    Fifo f;
    // First packet of the source's life: empty FIFO, no gap.
    feed_microphone(*f.source, block(960, 1));
    feed_microphone(*f.source, block(960, 2));
    EXPECT_TRUE(f.drain().empty());
    // Two packets make 20 ms, still short of the 30 ms (2880 bytes) that must gather before
    // anything goes into an empty FIFO. The third packet reaches that mark and releases all three
    // in order.
    EXPECT_EQ(f.source->prebuffer.size(), 1920u);
    feed_microphone(*f.source, block(960, 3));
    auto first = f.drain();
    ASSERT_EQ(first.size(), 2880u);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[960], 2);
    EXPECT_EQ(first[1920], 3);
    EXPECT_EQ(f.source->gaps.load(), 0u);

    // Sound still queued: the block goes straight in.
    f.fill(2);
    feed_microphone(*f.source, block(960, 4));
    auto second = f.drain();
    ASSERT_EQ(second.size(), 962u);
    EXPECT_EQ(second.back(), 4);
    EXPECT_TRUE(f.source->prebuffer.empty());

    // Steady sound finds the FIFO drained: a gap, and the block is held back.
    feed_microphone(*f.source, block(960, 5));
    EXPECT_TRUE(f.drain().empty());
    EXPECT_EQ(f.source->prebuffer.size(), 960u);
    // The count rises because the FIFO and the prebuffer were both empty and the last packet came
    // only moments ago. The very first packet found an empty FIFO too, but had no earlier sound to
    // be a gap in.
    EXPECT_EQ(f.source->gaps.load(), 1u);

    // After a pause of 100 ms or more an empty FIFO is no gap.
    Fifo g;
    feed_microphone(*g.source, block(2880, 1));
    // A single block of 2880 bytes reaches the 30 ms mark by itself, so it passes through at once.
    // Draining it leaves the FIFO empty for the timing checks below.
    ASSERT_EQ(g.drain().size(), 2880u);
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    feed_microphone(*g.source, block(960, 2));
    EXPECT_EQ(g.source->gaps.load(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed_microphone(*g.source, block(2880, 3));  // prebuffer not empty: no check
    // The 960 bytes held back since the pause come out together with the new 2880. Their sum of
    // 3840 is four whole chunks and fits the 4096-byte limit, so nothing is dropped.
    EXPECT_EQ(g.drain().size(), 3840u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feed_microphone(*g.source, block(960, 4));
    EXPECT_EQ(g.source->gaps.load(), 1u);
}

TEST(MicrophoneStatusTest, Figures) {
    EXPECT_FALSE(microphone_status(nullptr).has_value());
    Fifo f;
    auto fresh = microphone_status(f.source);
    ASSERT_TRUE(fresh.has_value());
    // Before the first packet there is no time to measure from, so the age is infinite rather than
    // zero, which would look like sound that has just arrived.
    EXPECT_TRUE(std::isinf(fresh->seconds_since_audio));
    EXPECT_EQ(fresh->level, 0.0f);
    EXPECT_EQ(fresh->buffered_ms, 0.0f);

    f.fill(1920);
    f.source->drops = 3;
    // Four bytes are less than a chunk, so nothing is added to the FIFO and no drop is counted,
    // yet the level and the time of the last sound are updated. The status below therefore still
    // shows 1920 / 96 = 20 ms and 3 drops, with a level of 16384 / 32768 = 0.5.
    feed_microphone(*f.source, samples_le({16384, -8192}));
    auto s = microphone_status(f.source);
    ASSERT_TRUE(s.has_value());
    EXPECT_FLOAT_EQ(s->buffered_ms, 20.0f);
    EXPECT_FLOAT_EQ(s->level, 0.5f);
    EXPECT_LT(s->seconds_since_audio, 0.25f);
    EXPECT_EQ(s->dropped_chunks, 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    // No packet has come for 260 ms, so the status reports silence instead of the last peak of
    // 0.5.
    EXPECT_EQ(microphone_status(f.source)->level, 0.0f);
}

TEST(MicrophoneGainTest, DecibelsClampedToZeroToTwentyFour) {
    EXPECT_FLOAT_EQ(microphone_gain(0), 1.0f);
    EXPECT_FLOAT_EQ(microphone_gain(-5), 1.0f);
    // The factor is 10^(dB/20), so 6 dB nearly doubles the amplitude. A request for 40 is held at
    // 24 dB, which gives 15.8489, and NaN falls back to no gain.
    EXPECT_NEAR(microphone_gain(6), 1.9953f, 1e-4);
    EXPECT_NEAR(microphone_gain(40), 15.8489f, 1e-3);
    EXPECT_FLOAT_EQ(microphone_gain(std::nan("")), 1.0f);
}

TEST(MicrophoneFifoPathTest, RuntimeFolderOrPrivateFallback) {
    char tmpl[] = "/tmp/gf-micpath-XXXXXX";
    fs::path tmp = ::mkdtemp(tmpl);
    // Copied into strings because setenv and unsetenv may invalidate the pointer getenv returned.
    // An unset variable is kept as an empty string and is unset again afterwards.
    std::string old_xdg = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp / "run" / "user").c_str(), 1);
    auto set = microphone_fifo_path();
    ::unsetenv("XDG_RUNTIME_DIR");
    auto unset = microphone_fifo_path();
    // The environment is put back before the first assertion, since a failing ASSERT leaves the
    // function and later tests would otherwise run with the changed folders.
    if (old_xdg.empty()) ::unsetenv("XDG_RUNTIME_DIR"); else ::setenv("XDG_RUNTIME_DIR", old_xdg.c_str(), 1);
    if (old_tmp.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", old_tmp.c_str(), 1);

    ASSERT_TRUE(set.ok());
    EXPECT_EQ(*set, tmp / "run" / "user" / "glimmerframe-mic.fifo");
    EXPECT_FALSE(fs::exists(tmp / "run"));  // not created here
    ASSERT_TRUE(unset.ok()) << unset.error().to_string();
    fs::path priv = tmp / ("glimmerframe-" + std::to_string(::geteuid()));
    EXPECT_EQ(*unset, priv / "glimmerframe-mic.fifo");
    struct stat st {};
    ASSERT_EQ(::lstat(priv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(tmp);
}

// Against a real PulseAudio daemon.
class VirtualMicrophoneTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so the tests can use
    // daemon_ without checking it. fifo_ is where create_virtual_microphone is expected to put its
    // FIFO when it is given no path.
    void SetUp() override {
        daemon_ = std::make_unique<PulseDaemon>();
        ASSERT_TRUE(daemon_->started()) << "pulseaudio did not start";
        fifo_ = daemon_->runtime_dir() / "glimmerframe-mic.fifo";
    }
    void TearDown() override { daemon_.reset(); }

    std::unique_ptr<PulseDaemon> daemon_;
    fs::path fifo_;
};

TEST_F(VirtualMicrophoneTest, CreatesThenReusesAndRemovesOthers) {
    LogCapture log;
    auto first = create_virtual_microphone();
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(fcntl((*first)->fd, F_GETPIPE_SZ), 4096);
    EXPECT_TRUE(log.contains("virtual microphone \"Glimmer Frame Microphone\" ready"));
    auto sources = daemon_->source_names();
    EXPECT_NE(std::find(sources.begin(), sources.end(), "glimmerframe_mic"), sources.end());
    ASSERT_EQ(daemon_->pipe_source_modules().size(), 1u);
    std::string ours = daemon_->pipe_source_modules()[0];
    EXPECT_NE(ours.find("device.description=\"Glimmer Frame Microphone\""), std::string::npos);
    EXPECT_NE(ours.find("format=s16le rate=48000 channels=1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A duplicate for another FIFO, and a longer source name left alone.
    daemon_->pactl({"load-module", "module-pipe-source", "source_name=glimmerframe_mic",
                    "file=" + (daemon_->root() / "other.fifo").string(), "format=s16le"});
    daemon_->pactl({"load-module", "module-pipe-source", "source_name=glimmerframe_mic_x",
                    "file=" + (daemon_->root() / "x.fifo").string(), "format=s16le"});
    ASSERT_EQ(daemon_->pipe_source_modules().size(), 3u);

    // Starts a fresh capture so that the counts below belong to the second call alone.
    log = LogCapture();
    auto second = create_virtual_microphone();
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_TRUE(log.contains("reusing the virtual microphone \"Glimmer Frame Microphone\""));
    EXPECT_EQ(log.count("removing an unusable Glimmer Frame microphone"), 1u);
    auto modules = daemon_->pipe_source_modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0], ours);  // the first is kept, no new load
    // The space after the name in the searched text makes the match cover the whole name, as the
    // removal must: glimmerframe_mic is a prefix of glimmerframe_mic_x.
    EXPECT_NE(modules[1].find("source_name=glimmerframe_mic_x "), std::string::npos);
}

TEST_F(VirtualMicrophoneTest, ModuleWhoseFifoIsNoLongerSafeIsReplaced) {
    // Three ways the listed module's FIFO may fail to be ours: gone, replaced
    // by a symbolic link to a FIFO, owned by someone else.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        ASSERT_TRUE(create_virtual_microphone().ok());
        std::string old_line = daemon_->pipe_source_modules().at(0);
        fs::path moved = daemon_->root() / "moved.fifo";
        if (variant == 0) {
            fs::remove(fifo_);
        } else if (variant == 1) {
            fs::rename(fifo_, moved);
            fs::create_symlink(moved, fifo_);
        } else {
            // Giving a file to another user needs the privilege to change owners, so without it
            // the test stops at this assertion.
            ASSERT_EQ(::chown(fifo_.c_str(), 65534, 65534), 0);
        }
        LogCapture log;
        auto mic = create_virtual_microphone();
        ASSERT_TRUE(mic.ok()) << mic.error().to_string();
        EXPECT_FALSE(log.contains("reusing"));
        EXPECT_EQ(log.count("removing an unusable Glimmer Frame microphone"), 1u);
        auto modules = daemon_->pipe_source_modules();
        ASSERT_EQ(modules.size(), 1u);
        // The listed line starts with the module's index, so a newly loaded module differs from
        // the old one even when its arguments are the same.
        EXPECT_NE(modules[0], old_line);
        struct stat st {};
        ASSERT_EQ(::lstat(fifo_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // Start the next variant from a clean daemon state.
        daemon_->pactl({"unload-module", modules[0].substr(0, modules[0].find('\t'))});
        std::error_code ec;
        fs::remove(moved, ec);
    }
}

TEST_F(VirtualMicrophoneTest, RefusedPipeShrinkOnlyWarns) {
    ASSERT_TRUE(create_virtual_microphone().ok());
    // Sound queued beyond 4096 bytes (nothing records, so the module does not
    // read): the kernel refuses to shrink the pipe below what it holds.
    int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    // The first call left the pipe at 4096 bytes, and a non-blocking write of 8000 would then be
    // cut short. Enlarging it first lets all the bytes queue up.
    ASSERT_GE(::fcntl(w, F_SETPIPE_SZ, 65536), 65536);
    std::vector<std::uint8_t> bytes(8000, 0);
    ASSERT_EQ(::write(w, bytes.data(), bytes.size()), 8000);
    LogCapture log;
    auto mic = create_virtual_microphone();
    ::close(w);
    ASSERT_TRUE(mic.ok()) << mic.error().to_string();
    EXPECT_EQ(log.count("could not shrink the microphone pipe; audio may lag"), 1u);
    EXPECT_TRUE(log.contains("reusing the virtual microphone"));
}

TEST_F(VirtualMicrophoneTest, PathWithQuotesAndSpacesIsPassedQuotedAndFoundAgain) {
    // The folder name holds a space, both kinds of quote and a backslash. The second call reports
    // reuse only if the path read back from the module list equals the one passed in.
    fs::path dir = daemon_->root() / "a b'c\"d\\e";
    fs::create_directories(dir);
    fs::path fifo = dir / "glimmerframe-mic.fifo";
    auto first = create_virtual_microphone(fifo);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    LogCapture log;
    ASSERT_TRUE(create_virtual_microphone(fifo).ok());
    EXPECT_TRUE(log.contains("reusing the virtual microphone"));
    EXPECT_EQ(daemon_->pipe_source_modules().size(), 1u);

    auto refused = create_virtual_microphone(daemon_->root() / "bad\nname.fifo");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("control characters"), std::string::npos);
}

TEST_F(VirtualMicrophoneTest, LoadFailuresCarryTheirTexts) {
    auto refused = create_virtual_microphone(daemon_->root() / "missing-folder" / "glimmerframe-mic.fifo");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "could not create the microphone: Failure: Module initialization failed");
    EXPECT_TRUE(daemon_->pipe_source_modules().empty());

    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", daemon_->root().c_str(), 1);
    // The daemon's root folder holds no pactl, so starting the program fails with the system's "No
    // such file or directory", which the message carries.
    auto missing = create_virtual_microphone();
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(),
              "pactl is not installed (No such file or directory); it comes with PipeWire or PulseAudio");

    // A pactl that fails without a word: its end is named instead.
    const struct {
        const char* body;
        const char* text;
    } silent[] = {
        {"exit 3", "could not create the microphone: pactl exited with status 3 without a message"},
        {"kill -KILL $$",
         "could not create the microphone: pactl was killed by signal 9 (Killed) without a message"},
    };
    const fs::path bin = daemon_->root() / "silent-bin";
    fs::create_directories(bin);
    for (const auto& c : silent) {
        {
            // The inner scope closes the file before it is run. An open stream might still hold
            // the text in its buffer, and Linux refuses to execute a file that is open for
            // writing.
            std::ofstream script(bin / "pactl");
            script << "#!/bin/sh\n" << c.body << "\n";
        }
        fs::permissions(bin / "pactl", fs::perms::owner_all);
        ::setenv("PATH", bin.c_str(), 1);
        auto failed = create_virtual_microphone();
        ::setenv("PATH", old_path.c_str(), 1);
        ASSERT_FALSE(failed.ok()) << c.body;
        EXPECT_EQ(failed.error().to_string(), c.text);
    }
}

TEST_F(VirtualMicrophoneTest, SoundReachesTheSourceWithTheGainApplied) {
    auto mic = create_virtual_microphone();
    ASSERT_TRUE(mic.ok()) << mic.error().to_string();
    auto source = *mic;
    source->gain = microphone_gain(6.0);  // about x2

    glimmerframe::testing::SourceRecording rec("glimmerframe_mic", std::chrono::milliseconds(1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // 1.6 s of a 1 kHz tone at a quarter of full scale, in 10 ms packets at the real rate.
    auto start = std::chrono::steady_clock::now();
    // Runs on across packets, so the sine continues without a jump at each 10 ms border that would
    // disturb the measured frequency.
    std::size_t n = 0;
    for (int packet = 0; packet < 160; ++packet) {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < 480; ++i, ++n) {
            double v = 0.25 * 32767 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / 48000.0);
            auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
            bytes.push_back(static_cast<std::uint8_t>(s & 0xff));
            bytes.push_back(static_cast<std::uint8_t>(s >> 8));
        }
        feed_microphone(*source, bytes);
        // Waits for a moment counted from the start rather than for a fixed 10 ms, so the time
        // spent in feed_microphone does not add up and slow the stream.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (packet + 1)));
    }
    std::string raw = rec.wait();
    // Also guards the substr below, which throws if the recording is shorter than the 9600 bytes
    // (0.1 s) it skips.
    ASSERT_GT(raw.size(), 48000u);  // more than half a second came back
    // Skip the start, where the prebuffer and the reader settle.
    auto stats = glimmerframe::testing::measure_sound(raw.substr(9600));
    EXPECT_NEAR(stats.rough_frequency, 1000, 30);
    // 6 dB is a factor of about 1.995, so the peak should be near 0.499 of full scale, well below
    // the point where clamping would flatten the tone.
    EXPECT_NEAR(stats.maximum_amplitude, 0.25 * 1.995, 0.03);
}
