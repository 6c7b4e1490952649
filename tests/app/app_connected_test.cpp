// The App with the engine's threads and a paired fake phone announced in a
// private network: it connects by itself, uploads each new preview picture
// once, and its status bar shows the connected phone's texts.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/bars.h"
#include "app/fonts.h"
#include "app/ui_probe.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/mdns_lab.h"
#include "helpers/media_helpers.h"
#include "helpers/scoped_env.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testkit::MdnsLab;

TEST(AppConnected, ConnectsByItselfUploadsEachNewPictureAndShowsThePhonesTexts) {
    gst_init(nullptr, nullptr);
    auto lab = MdnsLab::create();  // before any engine thread starts
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    testing::TempDir dir("gf-app-connected");
    testing::PrivateHome env(dir.path());

    testing::FakePhone phone(testkit::announced_from_peer(**lab, testing::streaming_phone_options()));
    testing::prepare_live_home(phone, dir.path(), /*auto_connect=*/true);
    if (HasFatalFailure()) return;

    auto* atlas = new ImFontAtlas();
    ASSERT_TRUE(install_fonts(*atlas).ok());
    HeadlessRunner runner(atlas);
    testing::StoppableEngineThreads threads;
    AppStartOptions options;
    options.engine_threads = threads.threads();
    auto app = App::create(runner.context(), options);
    UiProbe probe;
    install_ui_probe(&probe);

    // Frames at the update's pace until pictures and the phone's figures are in.
    std::set<uint64_t> seqs;
    bool texts = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto moving = [&] {
        return std::any_of(app->health_samples.begin(), app->health_samples.end(),
                           [](const HealthSample& h) { return h.fps > 0 && h.mbps > 0; });
    };
    while (std::chrono::steady_clock::now() < until && !(texts && seqs.size() >= 10 && moving())) {
        probe.begin_frame();
        runner.frame(*app);
        if (app->last_preview_seq) seqs.insert(*app->last_preview_seq);
        for (const auto& w : probe.widgets())
            if (w.label.rfind("Latency ", 0) == 0 && w.label.find(" · Battery 80%") != std::string::npos) texts = true;
        std::this_thread::sleep_for(33ms);
    }
    install_ui_probe(nullptr);
    EngineStatus status = engine_status(app->engine_handle);
    ASSERT_TRUE(status.phone.has_value()) << "never connected";
    EXPECT_EQ(status.phone->hello->name, "Fake Phone");
    EXPECT_TRUE(texts) << "the status bar never showed the phone's latency and battery";
    ASSERT_GE(seqs.size(), 10u);
    // One upload per new picture: the idle pictures and the phone's alike.
    EXPECT_EQ(runner.context()->uploads("video"), static_cast<int>(seqs.size()));
    EXPECT_EQ(runner.context()->image("video")->width, 640u);
    EXPECT_NE(probe.find("Virtual camera not set up"), nullptr);
    EXPECT_TRUE(moving()) << "no health sample with the phone's frame and bit rates";
    threads.stop();
}

}  // namespace
}  // namespace glimmerframe
