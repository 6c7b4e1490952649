// Pairing by code from the window's dialogs with the engine's threads and an
// unpaired fake phone announced in a private network: "Pair with code" in the
// QR dialog, the code the phone computed, "The codes match", and a phone
// that declines.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/code_dialog.h"
#include "app/fonts.h"
#include "app/ui_probe.h"
#include "engine/qr_pairing.h"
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
namespace fs = std::filesystem;

// The App over a headless runner, with frames at the update's pace and
// clicks on what the probe saw.
class Window {
public:
    Window(ImFontAtlas* atlas, const testing::StoppableEngineThreads& threads) : runner_(atlas) {
        AppStartOptions options;
        options.engine_threads = const_cast<testing::StoppableEngineThreads&>(threads).threads();
        app_ = App::create(runner_.context(), options);
        install_ui_probe(&probe_);
    }
    ~Window() { install_ui_probe(nullptr); }

    App& app() { return *app_; }
    EngineStatus status() const { return engine_status(app_->engine_handle); }
    const UiProbe& probe() const { return probe_; }

    void frame() {
        probe_.begin_frame();
        runner_.frame(*app_);
        std::this_thread::sleep_for(20ms);
    }
    // Frames until `done` holds.
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (done()) return true;
        }
        return false;
    }
    bool shown(std::string_view label) { return probe_.find(label) != nullptr; }
    void click(std::string_view label) {
        // A dialog that changed its size settles at its new place first.
        std::optional<Rect> last;
        for (int i = 0; i < 10; ++i) {
            const ProbedWidget* w = probe_.find(label);
            ASSERT_NE(w, nullptr) << label;
            if (last && last->min.x == w->rect.min.x && last->min.y == w->rect.min.y) break;
            last = w->rect;
            frame();
        }
        ImGui::SetCurrentContext(runner_.imgui());
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = last->center();
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
    }

private:
    HeadlessRunner runner_;
    UiProbe probe_;
    std::unique_ptr<App> app_;
};

struct Case {
    const char* name;
    const char* pair_step;
    bool pairs;
};

TEST(CodePairing, FromTheQrDialogToAConnectedPhoneOrTheDeclineText) {
    gst_init(nullptr, nullptr);
    auto lab = MdnsLab::create();  // before any engine thread starts
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    auto* atlas = new ImFontAtlas();
    ASSERT_TRUE(install_fonts(*atlas).ok());

    const Case cases[] = {
        {"the phone accepts", R"({"do":"pair","answer":"accept"})", true},
        {"the phone declines", R"({"do":"pair","answer":"refuse","reason":"declined"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir("gf-code-pairing");
        const auto config = dir.path() / "config";
        testing::PrivateHome env(dir.path());
        testing::save_live_settings(dir.path(), /*auto_connect=*/true);
        if (HasFatalFailure()) return;

        testing::FakePhoneOptions o;
        o.connections = 0;
        o.scenario = std::string("[") + c.pair_step + R"(,{"do":"greet"}])";
        testing::FakePhone phone(testkit::announced_from_peer(**lab, o));

        testing::StoppableEngineThreads threads;
        {
            Window window(atlas, threads);
            start_qr_pairing(window.app().engine_handle);
            ASSERT_TRUE(window.frames_until([&] { return window.shown("Can't scan? Pair with a code instead"); }))
                << "the unpaired phone never showed in the QR dialog's list";
            window.click("Can't scan? Pair with a code instead");
            window.frame();
            ASSERT_TRUE(window.shown("Fake Phone"));
            window.click("Pair with code");

            if (c.pairs) {
                // The code dialog shows the code the phone computed.
                ASSERT_TRUE(window.frames_until([&] { return window.shown("The codes match"); }));
                EXPECT_FALSE(window.shown("QR code")) << "the QR pairing is gone, not hidden";
                ASSERT_TRUE(phone.wait_for("pairing_code", std::nullopt, 30s));
                const std::string code = phone.events("pairing_code").front()["code"];
                EXPECT_TRUE(window.shown(spaced_code(code))) << code;
                EXPECT_TRUE(window.shown("Pair with Fake Phone"));

                window.click("The codes match");
                ASSERT_TRUE(window.frames_until([&] {
                    const auto s = window.status();
                    return s.phone && s.phone->hello && s.phone->hello->name == "Fake Phone";
                })) << "never connected";
                window.frame();  // the last frame may have been drawn from the status before the answer
                EXPECT_FALSE(window.shown("The codes match"));
                EXPECT_TRUE(std::holds_alternative<PairingStatus::None>(window.status().pairing.value));
                const std::string stored = testing::slurp(config / "glimmerframe" / "paired-phones.json");
                EXPECT_NE(stored.find(phone.fingerprint()), std::string::npos) << stored;
            } else {
                // The phone answers before anyone could: the exchange ends with its refusal.
                ASSERT_TRUE(window.frames_until([&] { return window.status().last_error.has_value(); }));
                EXPECT_EQ(window.status().last_error, "Pairing was declined on the phone.");
                window.frame();
                EXPECT_FALSE(window.shown("The codes match"));
                EXPECT_FALSE(window.shown("QR code"));
                EXPECT_EQ(testing::slurp(config / "glimmerframe" / "paired-phones.json").find(phone.fingerprint()),
                          std::string::npos);
            }
        }
        threads.stop();
    }
}

}  // namespace
}  // namespace glimmerframe
