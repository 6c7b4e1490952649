// One frame of the desktop application's update, headless (no GPU work):
// an idle frame, and a frame that takes a new 640x360 preview picture.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.h"
#include "app/fonts.h"
#include "app/runner.h"

namespace {

using namespace glimmerframe;

struct Fixture {
    Fixture() {
        const auto home = std::filesystem::temp_directory_path() / ("gf-bench-app-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("PATH", (home / "no-programs").c_str(), 1);  // no pactl: no virtual microphone
        atlas = new ImFontAtlas();
        if (!install_fonts(*atlas).ok()) std::abort();
        runner = std::make_unique<HeadlessRunner>(atlas);
        app = App::create(runner->context(), AppStartOptions{});
        app->guide_open = false;
    }
    ImFontAtlas* atlas = nullptr;
    std::unique_ptr<HeadlessRunner> runner;
    std::unique_ptr<App> app;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_UpdateIdleFrame(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) f.runner->frame(*f.app);
}
BENCHMARK(BM_UpdateIdleFrame)->Unit(benchmark::kMicrosecond);

void BM_UpdateWithNewPreview(benchmark::State& state) {
    auto& f = fixture();
    const std::vector<uint8_t> rgba(640 * 360 * 4, 90);
    for (auto _ : state) {
        state.PauseTiming();
        f.app->engine_handle.preview->store_preview(rgba, 640, 360);
        state.ResumeTiming();
        f.runner->frame(*f.app);
    }
}
BENCHMARK(BM_UpdateWithNewPreview)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
