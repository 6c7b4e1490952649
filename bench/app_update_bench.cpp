// One frame of the desktop application's update, headless (no GPU work):
// an idle frame, a frame that takes a new 640x360 preview picture, frames
// with a paired fake phone streaming over loopback, every panel drawing the
// live session, the settings window over many paired phones, and the
// longest frame while a folder of 50,000 captures is listed.
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app/app.h"
#include "app/fonts.h"
#include "app/runner.h"
#include "engine/commands.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/media_helpers.h"
#include "link/paired_phones.h"

namespace {

using namespace glimmerframe;

// One App shared by the idle-frame and new-preview benchmarks. The environment is set before
// App::create, and setenv acts on the whole process, so a fixture built later replaces these
// values for everyone.
struct Fixture {
    Fixture() {
        // The process id keeps two runs at the same time in separate folders.
        const auto home = std::filesystem::temp_directory_path() / ("gf-bench-app-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("PATH", (home / "no-programs").c_str(), 1);  // no pactl: no virtual microphone
        atlas = new ImFontAtlas();
        // A constructor has no benchmark state to report an error through, so a failure ends the
        // process.
        if (!install_fonts(*atlas).ok()) std::abort();
        runner = std::make_unique<HeadlessRunner>(atlas);
        app = App::create(runner->context(), AppStartOptions{});
        // Closed before the first frame, so the guide is not part of what is timed.
        app->guide_open = false;
    }
    ImFontAtlas* atlas = nullptr;
    // Members are destroyed in reverse order, so the App goes before the runner whose context it
    // was created on.
    std::unique_ptr<HeadlessRunner> runner;
    std::unique_ptr<App> app;
};

// Built on the first call and kept until the process exits. Callers fetch it before their timed
// loop, so the setup is not measured, and what one benchmark leaves in the App is seen by the
// next.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_UpdateIdleFrame(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) f.runner->frame(*f.app);
}
BENCHMARK(BM_UpdateIdleFrame)->Unit(benchmark::kMicrosecond);

// Stores a picture before every frame and times only the frame that follows. The pixels never
// change; only the storing is repeated.
void BM_UpdateWithNewPreview(benchmark::State& state) {
    auto& f = fixture();
    // Four bytes a pixel: 640 x 360 x 4 = 921,600 bytes.
    const std::vector<uint8_t> rgba(640 * 360 * 4, 90);
    for (auto _ : state) {
        state.PauseTiming();
        f.app->engine_handle.preview->store_preview(rgba, 640, 360);
        state.ResumeTiming();
        f.runner->frame(*f.app);
    }
}
BENCHMARK(BM_UpdateWithNewPreview)->Unit(benchmark::kMicrosecond);

// The engine dials the fake phone by address (loopback only) and the
// fixture waits for its pictures before frames are timed.
struct ConnectedFixture {
    // Returns only once pictures reach the App; after 60 seconds without them it aborts, so no
    // benchmark can time an unconnected App by mistake.
    ConnectedFixture() {
        // GStreamer has to be initialised before any other use of it, so this comes before the
        // engine threads exist.
        gst_init(nullptr, nullptr);
        const auto home =
            std::filesystem::temp_directory_path() / ("gf-bench-app-connected-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("PATH", (home / "no-programs:/usr/bin:/bin").c_str(), 1);

        testing::FakePhoneOptions o;
        o.connections = 0;
        // The video loops, so the stream outlasts both the wait below and the timed frames.
        o.scenario = R"([{"do":"greet"},{"do":"video","file":")" + testing::video_fixture("block-320x240.h264") +
                     R"(","fps":15,"loop":true}])";
        phone = std::make_unique<testing::FakePhone>(o);
        // This call is given no folder, so the environment must already point at the temporary
        // home.
        testing::pair_with_this_computer(*phone);
        Settings settings;
        settings.width = 320;
        settings.height = 240;
        settings.fps = 15;
        // The connection comes from the one command posted below, not from the engine's own
        // dialling.
        settings.auto_connect = false;
        // Nothing creates this path, so no real video device of the machine is used.
        settings.device = (home / "no-video-device").string();
        settings.onboarded = true;
        // App::create is not handed these settings, so they must be on disk before it runs.
        if (!save_settings_to(home / "config" / "glimmerframe", settings).ok()) std::abort();

        atlas = new ImFontAtlas();
        if (!install_fonts(*atlas).ok()) std::abort();
        runner = std::make_unique<HeadlessRunner>(atlas);
        AppStartOptions options;
        options.engine_threads = threads.threads();
        app = App::create(runner->context(), options);
        // The port is known only once the fake phone exists, so the address cannot go into the
        // settings beforehand.
        post_engine_command(*app->engine_handle.state, *app->engine_handle.link,
                            Target::address(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone->port()))));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Frames are drawn while waiting because the wait also depends on the App's own state, not
        // just on the engine's status.
        while (std::chrono::steady_clock::now() < until) {
            runner->frame(*app);
            const EngineStatus status = engine_status(app->engine_handle);
            // A decoded frame alone is not enough: the App must also have taken a preview picture,
            // or the first timed frames would be idle ones.
            if (status.phone && status.phone->frames_decoded > 0 && app->last_preview_seq) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        std::fputs("the fake phone never streamed into the engine\n", stderr);
        std::abort();
    }
    // Stops the engine threads before any member is destroyed; the App, the runner and the phone
    // go afterwards.
    ~ConnectedFixture() { threads.stop(); }
    std::unique_ptr<testing::FakePhone> phone;
    testing::StoppableEngineThreads threads;
    ImFontAtlas* atlas = nullptr;
    std::unique_ptr<HeadlessRunner> runner;
    std::unique_ptr<App> app;
};

void BM_UpdateConnectedFrame(benchmark::State& state) {
    // Google Benchmark may call this function several times with growing iteration counts; being
    // static, the connection is made once.
    static ConnectedFixture f;
    for (auto _ : state) f.runner->frame(*f.app);
}
// At 15 frames a second, 3 seconds bring about 45 pictures, so the mean covers frames with a new
// picture as well as frames without.
BENCHMARK(BM_UpdateConnectedFrame)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// A fresh home whose settings are `settings` (onboarded), and the App over it.
struct HomeFixture {
    // `prepare` runs after the folders exist and the two flags are set but before the settings are
    // saved, so it can add files and change any setting the App will start with.
    HomeFixture(const std::string& name, Settings settings,
                const std::function<void(const std::filesystem::path&, Settings&)>& prepare = {}) {
        home = std::filesystem::temp_directory_path() / ("gf-bench-app-" + name + "-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left.
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home / "config" / "glimmerframe");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("PATH", (home / "no-programs").c_str(), 1);
        settings.onboarded = true;
        settings.auto_connect = false;
        if (prepare) prepare(home, settings);
        if (!save_settings_to(home / "config" / "glimmerframe", settings).ok()) std::abort();
        atlas = new ImFontAtlas();
        if (!install_fonts(*atlas).ok()) std::abort();
        runner = std::make_unique<HeadlessRunner>(atlas, ImVec2(1280, 800));
        app = App::create(runner->context(), AppStartOptions{});
        app->guide_open = false;
    }
    // The App is destroyed first, while its home still exists. The error_code overload keeps a
    // failed removal from throwing out of a destructor.
    ~HomeFixture() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    std::filesystem::path home;
    ImFontAtlas* atlas = nullptr;
    std::unique_ptr<HeadlessRunner> runner;
    std::unique_ptr<App> app;
};

// The settings window open over `phones` paired phones, names in no order.
std::unique_ptr<HomeFixture> settings_fixture(int phones) {
    auto f = std::make_unique<HomeFixture>("settings-" + std::to_string(phones), Settings{},
                                           [phones](const std::filesystem::path& home, Settings&) {
        std::vector<PairedPhone> list;
        for (int i = 0; i < phones; ++i) {
            Fingerprint fingerprint;
            // The number goes into the first four bytes, lowest first, so every phone differs: 300
            // gives 44, 1, 0, 0.
            for (int k = 0; k < 4; ++k) fingerprint.bytes[k] = static_cast<std::uint8_t>(i >> (8 * k));
            // Phones 1, 2 and 3 become 7919, 5831 and 3743. As 10007 is prime, no name repeats
            // below 10,007 phones.
            list.push_back(PairedPhone{fingerprint.to_string(),
                                       "Phone " + std::to_string((i * 7919) % 10007), std::nullopt});
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the App is created.
        std::ofstream(home / "config" / "glimmerframe" / "paired-phones.json") << paired_phones_to_json(list);
    });
    // As the OpenGL renderer does: a draw list may pass 65,536 vertices.
    ImGui::SetCurrentContext(f->runner->imgui());
    // GetIO acts on the current context, which may belong to another fixture's runner; hence the
    // switch just before.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    f->app->settings_open = true;
    f->app->settings_draft = engine_status(f->app->engine_handle).settings;
    // If the list were not read in full, the window would be timed over fewer phones than the
    // benchmark's argument says.
    if (engine_status(f->app->engine_handle).paired.size() != static_cast<std::size_t>(phones)) std::abort();
    return f;
}

void BM_SettingsWindowFrame(benchmark::State& state) {
    // One fixture for each argument, kept between calls, so the list is written and loaded once
    // per phone count.
    static std::map<int64_t, std::unique_ptr<HomeFixture>> fixtures;
    auto& f = fixtures[state.range(0)];
    if (!f) f = settings_fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) f->runner->frame(*f->app);
}
// The run with no phones gives the window's own cost; the difference to 2000 is what the list
// adds.
BENCHMARK(BM_SettingsWindowFrame)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Frames paced at 60 per second for 11 s (two listings and more) over a
// captures folder of 50,000 files: the longest frame is what a user sees as
// a freeze.
void BM_LongestFrameWith50000Captures(benchmark::State& state) {
    constexpr int kFiles = 50'000;
    // The files are written while the fixture is built, before the timed loop and before the App
    // exists.
    HomeFixture f("captures", Settings{}, [](const std::filesystem::path& home, Settings& settings) {
        const auto folder = home / "captures";
        std::filesystem::create_directories(folder);
        for (int i = 0; i < kFiles; ++i)
            std::ofstream(folder / ("Glimmer Frame " + std::to_string(i) + ".jpg")) << "x";
        settings.captures_dir = folder.string();
    });
    using Clock = std::chrono::steady_clock;
    double longest_ms = 0;
    std::size_t frames = 0, over_50ms = 0;
    for (auto _ : state) {
        // The single iteration lasts all 11 seconds, so its time says nothing about a frame; the
        // counters carry the result.
        const auto end = Clock::now() + std::chrono::seconds(11);
        auto next = Clock::now();
        while (Clock::now() < end) {
            const auto begun = Clock::now();
            f.runner->frame(*f.app);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
            longest_ms = std::max(longest_ms, ms);
            over_50ms += ms > 50;
            ++frames;
            // The deadline moves on from the previous deadline, not from now. After a 100 ms frame
            // the next five or so run without sleeping until the schedule is caught up, and a run
            // still aims at about 660 frames.
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
        }
    }
    // The strip must hold six captures by now; otherwise the figures would describe frames during
    // which no listing arrived.
    if (f.app->strip_state.captures.size() != 6) {
        std::fputs("the captures folder was never listed\n", stderr);
        std::abort();
    }
    state.counters["longest_frame_ms"] = longest_ms;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["frames_over_50ms"] = static_cast<double>(over_50ms);
}
// Real time, because most of the run is spent sleeping and CPU time would hide it.
BENCHMARK(BM_LongestFrameWith50000Captures)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
