// The pairing dialogs and the first-run guide without a window: their texts
// and decisions as tables, their panels drawn from hand-built statuses, and
// the guide's frames over a real engine with no threads.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "engine/engine_state.h"
#include "helpers/scoped_env.h"
#include "app/app.h"
#include "app/fonts.h"
#include "app/guide.h"
#include "app/qr_painter.h"
#include "app/runner.h"
#include "app/ui_probe.h"
#include "engine/commands.h"
#include "engine/qr_pairing.h"
#include "helpers/engine_status_builder.h"
#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "helpers/without_file_overrides.h"
#include "records/folders.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testing::EngineStatusBuilder;
using testing::UiHarness;
namespace fs = std::filesystem;

// Tests the pairing dialogs and the guide at three depths: text and choice functions by tables,
// single panels drawn through UiHarness, and whole App frames through a HeadlessRunner. The panel
// and frame tests share a fixture with a temporary home and an App whose engine state they change
// by direct calls and by clicks. Lookups and clicks go by what the probe recorded in the last
// frame, so a test draws first, then clicks, then reads a new engine_status. Status snapshots do
// not follow the engine, and several tests use that to show a panel something the engine does not
// hold.
TEST(PairDialog, RemainingTimeText) {
    // Time is cut to whole seconds, not rounded: 299.9 s counts as 299, which is 4 minutes and 59
    // seconds, and 5:00 needs the full 300 s. The cast is needed because 299.9s is a
    // floating-point duration, which does not convert to the clock's integer one by itself.
    const std::pair<std::chrono::steady_clock::duration, const char*> cases[] = {
        {std::chrono::duration_cast<std::chrono::steady_clock::duration>(299.9s), "4:59"},
        {300s, "5:00"},
        {125s, "2:05"},
        {60s, "1:00"},
        {59s + 999ms, "0:59"},
        {400ms, "0:00"},
        {0s, "0:00"},
    };
    for (const auto& [remaining, text] : cases) EXPECT_EQ(remaining_time_text(remaining), text);
}

// Without fp_byte the phone has no fingerprint. With it, every byte of the fingerprint has that
// value, so two phones match exactly when their bytes are equal.
FoundPhone phone(std::string name, uint32_t version, std::optional<uint8_t> fp_byte = {}) {
    FoundPhone p;
    p.name = std::move(name);
    p.version = version;
    if (fp_byte) {
        Fingerprint fp;
        fp.bytes.fill(*fp_byte);
        p.fingerprint = fp;
    }
    return p;
}

TEST(PairDialog, CodeFallbackListsUnpairedVersion2PhonesInStatusOrder) {
    Fingerprint paired_fp;
    paired_fp.bytes.fill(7);
    // Old drops out for its version 1, and Mine because its fingerprint of sevens equals the
    // paired one. Zed has no fingerprint to compare and stays. The names are expected as Alpha,
    // Zed although Zed is added first.
    const EngineStatus status = EngineStatusBuilder()
                                    .found(phone("Zed", 2))
                                    .found(phone("Alpha", 2, 1))
                                    .found(phone("Old", 1))
                                    .found(phone("Mine", 2, 7))
                                    .paired(PairedPhone{paired_fp.to_string(), "Mine", std::nullopt})
                                    .build();
    EXPECT_EQ(code_fallback_names(status), (std::vector<std::string>{"Alpha", "Zed"}));
    EXPECT_TRUE(code_fallback_names(EngineStatusBuilder().found(phone("Old", 1)).build()).empty());
}

TEST(CodeDialog, SpacedCodeAndStateLine) {
    // Only a code of six digits is split in two halves; five or seven come back unchanged. The
    // code is text, so its leading zero survives.
    EXPECT_EQ(spaced_code("012345"), "012 345");
    EXPECT_EQ(spaced_code("12345"), "12345");
    EXPECT_EQ(spaced_code("1234567"), "1234567");

    struct Case {
        bool phone_accepted;
        PairingAnswer answer;
        CodeDialogLine line;
    };
    // The phone's yes outranks the answer given here: with both present the line is still
    // PhoneSaidYes. Waiting needs a yes on this side and none from the phone.
    const Case cases[] = {
        {false, PairingAnswer::None, CodeDialogLine::Asking},
        {true, PairingAnswer::None, CodeDialogLine::PhoneSaidYes},
        {false, PairingAnswer::Yes, CodeDialogLine::Waiting},
        {true, PairingAnswer::Yes, CodeDialogLine::PhoneSaidYes},
    };
    for (const auto& c : cases) {
        PairingPromptState prompt;
        prompt.code = "123456";
        prompt.phone_accepted = c.phone_accepted;
        prompt.answer = c.answer;
        EXPECT_EQ(code_dialog_line(prompt), c.line) << c.phone_accepted << static_cast<int>(c.answer);
    }
}

TEST(Guide, AddressWithoutScheme) {
    // Text that has no scheme is returned as it is.
    EXPECT_EQ(address_without_scheme("https://glimmerframe.example/get"), "glimmerframe.example/get");
    EXPECT_EQ(address_without_scheme("glimmerframe.example/get"), "glimmerframe.example/get");
    EXPECT_EQ(address_without_scheme(download_page_address()).find("://"), std::string::npos);
}

using testing::ScopedEnv;

// A home of its own with an identity, an engine without threads, and no
// microphone (no pactl on PATH).
class WithApp : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so home_ exists before the variables
    // that point into it and goes away after them. Nothing creates the no-programs folder, so a
    // search of PATH finds no program.
    WithApp()
        : home_("gf-guide"),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          home_env_("HOME", home_.path().string()),
          path_("PATH", (home_.path() / "no-programs").string()) {}

    // The settings are read while the App is created, so a test that needs another folder, file or
    // permission has to arrange it before this call.
    std::unique_ptr<App> make_app(std::shared_ptr<GuiContext> context) {
        AppStartOptions options;
        options.args = {"glimmerframe-app"};
        return App::create(std::move(context), std::move(options));
    }
    // Returns a new snapshot at each call; one that a test already holds stays as it was.
    EngineStatus status(const App& app) const { return engine_status(app.engine_handle); }
    static bool qr_pending(const EngineStatus& s) { return std::holds_alternative<PairingStatus::Qr>(s.pairing.value); }
    fs::path settings_dir() const { return home_.path() / "config" / "glimmerframe"; }

    testing::TempDir home_;
    ScopedEnv config_, home_env_, path_;
};

// ---- the QR pairing panel and dialog ---------------------------------------

class PanelTest : public WithApp {
protected:
    // The App only lends its engine and its state here. Its own frames never run, and ui_ calls
    // the panel functions directly, so just the panel under test can change anything.
    PanelTest() { app_ = make_app(std::make_shared<HeadlessContext>()); }
    // The probe never holds the pairing link, in a label or a tooltip.
    void expect_link_not_recorded(const std::string& link) {
        for (const auto& w : ui_.probe().widgets()) {
            EXPECT_EQ(w.label.find(link), std::string::npos) << w.helper;
            EXPECT_EQ(w.tooltip.find(link), std::string::npos) << w.helper;
        }
    }
    UiHarness ui_;
    std::unique_ptr<App> app_;
};

TEST_F(PanelTest, LiveCodeShowsTheQrAndTheCountdownWithoutEverRecordingTheLink) {
    start_qr_pairing(app_->engine_handle);
    const EngineStatus s = status(*app_);
    const auto& qr = std::get<PairingStatus::Qr>(s.pairing.value);
    // The time left is an argument, not read from the clock, so 299.9 s shows 4:59 on every run.
    // The lambda runs again in each frame and holds references, so s has to outlive the drawing.
    ui_.show([&] { pair_dialog(*app_, s, qr.link, 299s + 900ms); });
    ui_.frame();
    // Dear ImGui sizes a window that fits its content from the frame before, so places are
    // dependable from the second frame on.
    ui_.frame();
    EXPECT_NE(ui_.probe().find("QR code"), nullptr);
    EXPECT_NE(ui_.probe().find("This code works for 4:59."), nullptr);
    EXPECT_EQ(ui_.probe().find("Code expired"), nullptr);
    EXPECT_EQ(ui_.probe().find("New code"), nullptr);
    EXPECT_EQ(ui_.probe().find("Can't scan? Pair with a code instead"), nullptr) << "no phone to pair by code";
    expect_link_not_recorded(qr.link);

    // With 0.4 s left the code is still painted.
    ui_.show([&] { pair_dialog(*app_, s, qr.link, 400ms); });
    ui_.frame();
    EXPECT_NE(ui_.probe().find("QR code"), nullptr);
    EXPECT_NE(ui_.probe().find("This code works for 0:00."), nullptr);

    // Closing the dialog also has to end the pairing in the engine, which the status taken after
    // the click shows.
    ui_.click("Close");
    EXPECT_FALSE(qr_pending(status(*app_)));
}

TEST_F(PanelTest, ExpiredCodeOffersANewOne) {
    start_qr_pairing(app_->engine_handle);
    const EngineStatus s = status(*app_);
    const std::string old_link = std::get<PairingStatus::Qr>(s.pairing.value).link;
    // The panel goes by the time it is given, even though the engine's pairing has just begun.
    // Exactly zero is expired, while the 0.4 s of the test above still shows a code, with 0:00
    // beside it.
    ui_.show([&] { qr_pairing_panel(*app_, s, old_link, 0s); });
    ui_.frame();
    ui_.frame();
    EXPECT_EQ(ui_.probe().find("QR code"), nullptr);
    EXPECT_NE(ui_.probe().find("Code expired"), nullptr);
    EXPECT_FLOAT_EQ(ui_.widget("Code expired").rect.width(), 196.0f);
    ui_.click("New code");
    const EngineStatus after = status(*app_);
    ASSERT_TRUE(qr_pending(after));
    const auto& fresh = std::get<PairingStatus::Qr>(after.pairing.value);
    EXPECT_NE(fresh.link, old_link);
    // A lower bound, not an exact time, because the clock has been running since the click.
    EXPECT_GT(fresh.remaining, 299s);
}

TEST_F(PanelTest, CodeFallbackRowsStartACodePairingWithThatPhone) {
    start_qr_pairing(app_->engine_handle);
    // This status names two phones that the engine has not found, and the link is only text to
    // paint. The click below still acts on the real engine, so its target can be checked.
    const EngineStatus s = EngineStatusBuilder().found(phone("Pixel", 2)).found(phone("Tablet", 2)).build();
    ui_.show([&] { qr_pairing_panel(*app_, s, "glimmerframe://pair?test", 200s); });
    ui_.frame();
    ui_.frame();
    EXPECT_EQ(ui_.probe().find("Pair with code"), nullptr) << "the section starts closed";
    ui_.click("Can't scan? Pair with a code instead");
    // Both rows have a button with this label, so the index picks the row: 0 is the upper one, 1
    // the lower. The comparison of heights that follows makes the lower one Tablet's.
    ASSERT_NE(ui_.probe().find("Pair with code", 1), nullptr);
    EXPECT_LT(ui_.widget("Pixel").rect.min.y, ui_.widget("Tablet").rect.min.y);
    ui_.click("Pair with code", 1);
    const EngineStatus after = status(*app_);
    ASSERT_TRUE(after.target.has_value());
    EXPECT_EQ(after.target, Target::phone("Tablet"));
}

// ---- the code comparison ---------------------------------------------------

TEST_F(PanelTest, CodeDialogAnswersThePromptAndShowsTheWait) {
    auto prompt = std::make_shared<PairingPrompt>();
    set_pairing_prompt_question(*prompt, nullptr, "012345");
    // No phone is there to ask, so the question is put straight into the state. The engine and the
    // test share one prompt: a click's answer can be read from it here, and what the test marks on
    // it appears in the dialog.
    app_->engine_handle.state->with([&](EngineState& s) { s.pairing.value = PairingState::Code{"Pixel", prompt}; });
    ui_.show([&] {
        // Taken anew in each frame, so an answer changes what the next frame draws, and nothing is
        // drawn once the question has gone.
        const EngineStatus s = status(*app_);
        if (const auto* q = std::get_if<PairingStatus::Code>(&s.pairing.value)) code_comparison_step(*app_, *q);
    });
    ui_.frame();
    ui_.frame();
    EXPECT_NE(ui_.probe().find("Pair with Pixel"), nullptr);
    EXPECT_NE(ui_.probe().find("012 345"), nullptr);
    const ProbedWidget& match = ui_.widget("The codes match");
    EXPECT_GT(match.rect.min.x, ui_.widget("Cancel").rect.max.x) << "the answer sits at the right edge";

    ui_.click("The codes match");
    EXPECT_EQ(pairing_prompt_snapshot(*prompt).answer, PairingAnswer::Yes);
    ui_.frame();
    EXPECT_NE(ui_.probe().find("Now tap Pair on the phone."), nullptr);
    EXPECT_EQ(ui_.probe().find("The codes match"), nullptr);

    // The user has already said yes, yet the phone's yes brings the question and its button back,
    // as in the last row of the state line table.
    mark_phone_accepted(*prompt);
    ui_.frame();
    EXPECT_NE(ui_.probe().find("The phone said yes. Do the codes match?"), nullptr);
    EXPECT_NE(ui_.probe().find("The codes match"), nullptr);

    // Cancel still counts after a yes: the answer turns from Yes to No and the pairing leaves the
    // engine.
    ui_.click("Cancel");
    EXPECT_EQ(pairing_prompt_snapshot(*prompt).answer, PairingAnswer::No);
    EXPECT_TRUE(std::holds_alternative<PairingStatus::None>(status(*app_).pairing.value));
}

TEST_F(PanelTest, TheCodesMatchDoesNothingOnceTheQuestionIsGone) {
    auto prompt = std::make_shared<PairingPrompt>();
    set_pairing_prompt_question(*prompt, nullptr, "123456");
    // Stands for a question that a frame still shows while the engine has moved on. The button is
    // drawn from this copy, so the click has to be checked against the engine's current pairing,
    // which is a QR one by then.
    PairingStatus::Code question{"Pixel", pairing_prompt_snapshot(*prompt)};
    start_qr_pairing(app_->engine_handle);  // replaced since the snapshot
    ui_.show([&] { code_comparison_step(*app_, question); });
    ui_.frame();
    ui_.click("The codes match");
    // The stale click must neither answer the old prompt nor, as the next line checks, end the
    // pairing that took its place.
    EXPECT_EQ(pairing_prompt_snapshot(*prompt).answer, PairingAnswer::None);
    EXPECT_TRUE(qr_pending(status(*app_)));
}

// ---- the guide's pages -----------------------------------------------------

TEST_F(PanelTest, GuidePagesHeaderDotsAndPager) {
    struct Case {
        std::uint64_t page;
        const char* title;
        const char* step;
        const char* forward;
        bool back;
    };
    // Page 7 lies beyond the last page and is drawn as page 2, with the third dot selected.
    const Case cases[] = {
        {0, "Get the app on your phone", "STEP 1 OF 3", "Next", false},
        {1, "Pair your phone", "STEP 2 OF 3", "Next", true},
        {2, "Pick it in your video app", "STEP 3 OF 3", "Done", true},
        {7, "Pick it in your video app", "STEP 3 OF 3", "Done", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        bool close = false;
        std::optional<std::uint64_t> request;
        const EngineStatus s = EngineStatusBuilder().camera({VirtualCameraStatus::Running{"/dev/video9"}}).build();
        // The guide does not turn its own page: it reports through close and request, and the
        // caller applies them. The page drawn here therefore stays the same after a click, and
        // Next, Back and Skip can be tried one after the other.
        ui_.show([&] { first_run_guide(c.page, close, *app_, s, request); });
        ui_.frame();
        ui_.frame();
        EXPECT_NE(ui_.probe().find(c.title), nullptr);
        EXPECT_NE(ui_.probe().find(c.step), nullptr);
        EXPECT_EQ(ui_.probe().find("Back") != nullptr, c.back);
        const auto dots = ui_.probe().by_helper("page_dot");
        ASSERT_EQ(dots.size(), 3u);
        for (std::uint64_t i = 0; i < 3; ++i) {
            EXPECT_EQ(*dots[i]->selected, i == std::min<std::uint64_t>(c.page, 2));
            EXPECT_FLOAT_EQ(dots[i]->rect.width(), *dots[i]->selected ? 22.0f : 8.0f);
        }
        ui_.click(c.forward);
        // On the last page the forward button closes the guide and asks for no further page.
        if (std::string(c.forward) == "Done") {
            EXPECT_TRUE(close);
        } else {
            EXPECT_EQ(request, c.page + 1);
        }
        if (c.back) {
            // Cleared so that the request left by Next cannot pass for one made by Back.
            request.reset();
            ui_.click("Back");
            // Back counts from the page shown, not from the number given: for page 7 that is 2 - 1
            // = 1, not 6.
            EXPECT_EQ(request, std::min<std::uint64_t>(c.page, 2) - 1);
        }
        // Done has already set this on the last page, so without the reset the check on Skip would
        // prove nothing there.
        close = false;
        ui_.click("Skip guide");
        EXPECT_TRUE(close);
    }
}

TEST_F(PanelTest, DownloadPageQrAndItsLabel) {
    bool close = false;
    std::optional<std::uint64_t> request;
    const EngineStatus s = EngineStatusBuilder().build();
    ui_.show([&] { first_run_guide(0, close, *app_, s, request); });
    ui_.frame();
    ui_.frame();
    EXPECT_FLOAT_EQ(ui_.widget("QR code").rect.width(), 176.0f);
    EXPECT_NE(ui_.probe().find(address_without_scheme(download_page_address())), nullptr);
    // The probe knows the QR only by its label, so what it encodes is read from the painter's
    // cache.
    const auto cached = qr_cache_texts();
    EXPECT_EQ(cached.back(), download_page_address());
}

TEST_F(PanelTest, PairingPageFollowsThePairingAndTheConnectedPhone) {
    bool close = false;
    std::optional<std::uint64_t> request;
    // The lambda holds s by reference, so each assignment below changes what the next frame sees,
    // in the way a new status does in the App.
    EngineStatus s = status(*app_);
    ui_.show([&] { first_run_guide(1, close, *app_, s, request); });

    // No pairing: the page starts one and draws it from the next frame.
    ui_.frame();
    ASSERT_TRUE(qr_pending(status(*app_)));
    // Records that this pairing is the guide's own, which decides whether the guide may cancel it
    // later.
    EXPECT_TRUE(app_->guide_started_pairing);
    // Without this the page would go on drawing from the status that had no pairing yet.
    s = status(*app_);
    ui_.frame();
    EXPECT_NE(ui_.probe().find("QR code"), nullptr);
    EXPECT_NE(ui_.probe().find("Both devices need to be on the same Wi-Fi. If your phone asks to find devices on "
                               "your local network, tap Allow."),
              nullptr);

    // A code pairing under way.
    s = EngineStatusBuilder().code_question("Pixel").build();
    ui_.frame();
    EXPECT_NE(ui_.probe().find("Pairing with a code…"), nullptr);
    EXPECT_EQ(ui_.probe().find("QR code"), nullptr);

    // The phone connects: the guide's own pending pairing is cancelled.
    s = status(*app_);
    // Only the phone is made up. The rest is the engine's real status with its QR pairing still
    // pending, so the cancelling can be seen in the engine.
    s.phone = testing::greeted_phone("Pixel 8", SocketAddress{});
    ui_.frame();
    EXPECT_NE(ui_.probe().find("Paired and connected to Pixel 8"), nullptr);
    EXPECT_FALSE(qr_pending(status(*app_)));
    EXPECT_FALSE(app_->guide_started_pairing);
}

TEST_F(PanelTest, VideoAppPageShowsTheCameraStateAndTheSharedCopyButton) {
    struct Case {
        VirtualCameraStatus camera;
        std::vector<const char*> texts;
    };
    // The text inside NotLoaded and InUse is the reason, and it has to appear as given, next to
    // the fixed heading for that state.
    const Case cases[] = {
        {{VirtualCameraStatus::Starting{}}, {"Starting the virtual camera…"}},
        {{VirtualCameraStatus::Running{"/dev/video9"}}, {"The virtual camera is ready."}},
        {{VirtualCameraStatus::NotLoaded{"/dev/video9 does not exist"}},
         {"One thing to set up first", "/dev/video9 does not exist", "Copy",
          "Run it once in a terminal, then press Start virtual camera."}},
        {{VirtualCameraStatus::InUse{"Held by obs"}}, {"Another program is using the virtual camera", "Held by obs"}},
        {{VirtualCameraStatus::Off{}}, {"The virtual camera is stopped. Press Start virtual camera to turn it on."}},
    };
    for (const auto& c : cases) {
        bool close = false;
        std::optional<std::uint64_t> request;
        const EngineStatus s = EngineStatusBuilder().camera(c.camera).build();
        ui_.show([&] { first_run_guide(2, close, *app_, s, request); });
        ui_.frame();
        ui_.frame();
        EXPECT_NE(ui_.probe().find("Glimmer Frame Camera"), nullptr);
        for (const char* t : c.texts) EXPECT_NE(ui_.probe().find(t), nullptr) << t;
    }
    // "Copy" puts the command on the clipboard and every set-up block then says "Copied".
    const EngineStatus missing = EngineStatusBuilder().camera({VirtualCameraStatus::NotLoaded{"no device"}}).build();
    bool close = false;
    std::optional<std::uint64_t> request;
    ui_.show([&] { first_run_guide(2, close, *app_, missing, request); });
    ui_.frame();
    EXPECT_FALSE(app_->preview_state.command_copied);
    ui_.click("Copy");
    ui_.frame();
    EXPECT_TRUE(app_->preview_state.command_copied);
    // A null pointer must stop the test here, because the next line builds a string from it.
    ASSERT_NE(ImGui::GetClipboardText(), nullptr);
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), setup_command());
    EXPECT_NE(ui_.probe().find(setup_command()), nullptr);
    EXPECT_NE(ui_.probe().find("Copied"), nullptr);
    EXPECT_EQ(ui_.probe().find("Copy"), nullptr);
}

// ---- the guide over the App's frames ---------------------------------------


class GuideFrames : public WithApp {
protected:
    GuideFrames() : runner_(testing::shared_font_atlas()) { install_ui_probe(&probe_); }
    // The probe is installed by its address, so it has to be taken out before probe_ is destroyed.
    // A destructor's body runs before the members go.
    ~GuideFrames() override { install_ui_probe(nullptr); }

    void frame(App& app) {
        probe_.begin_frame();
        runner_.frame(app);
    }
    // Hovers, presses and releases over the labelled widget of the last frame.
    void click(App& app, std::string_view label) {
        // A dialog that changed its size settles at its new place first.
        std::optional<Rect> last;
        // Draws until the widget's upper left corner is the same in two frames running, for ten
        // frames at most. One that still moves after that is clicked where it was last seen.
        for (int i = 0; i < 10; ++i) {
            frame(app);
            const ProbedWidget* w = probe_.find(label);
            ASSERT_NE(w, nullptr) << label;
            if (last && last->min.x == w->rect.min.x && last->min.y == w->rect.min.y) break;
            last = w->rect;
        }
        ImGuiIO& io = ImGui::GetIO();
        // Hover, press and release each get a frame of their own: Dear ImGui finds a press or a
        // release by comparing the button with the frame before, and both within one frame would
        // go unnoticed.
        io.MousePos = last->center();
        frame(app);
        io.MouseDown[0] = true;
        frame(app);
        io.MouseDown[0] = false;
        frame(app);
    }
    bool shown(const char* id) {
        ImGuiWindow* w = ImGui::FindWindowByName(id);
        // Dear ImGui keeps windows it has drawn before, so finding one by name is not enough;
        // Active tells whether the last frame used it.
        return w && w->Active;
    }

    HeadlessRunner runner_;
    UiProbe probe_;
};

TEST_F(GuideFrames, PageOneStartsItsPairingAndBackCancelsIt) {
    auto app = make_app(runner_.context());
    // The helpers reach the mouse and the windows through Dear ImGui's current context, so it has
    // to be the runner's.
    ImGui::SetCurrentContext(runner_.imgui());
    frame(*app);
    ASSERT_TRUE(shown("##first_run_guide"));
    click(*app, "Next");
    EXPECT_EQ(app->guide_page, 1u);
    // Page one starts its pairing while it is being drawn, and the QR code follows in a later
    // frame whose status holds that pairing.
    frame(*app);
    EXPECT_TRUE(qr_pending(status(*app)));
    frame(*app);
    EXPECT_NE(probe_.find("QR code"), nullptr) << "the guide shows the panel itself";
    // A pending QR pairing has a dialog of its own, which must stay closed while the guide shows
    // the same panel.
    EXPECT_FALSE(shown("##qr_pairing"));
    click(*app, "Back");
    frame(*app);
    EXPECT_EQ(app->guide_page, 0u);
    EXPECT_FALSE(qr_pending(status(*app)));
}

TEST_F(GuideFrames, APairingStartedElsewhereSurvivesLeavingPageOne) {
    auto app = make_app(runner_.context());
    ImGui::SetCurrentContext(runner_.imgui());
    start_qr_pairing(app->engine_handle);  // as the phones menu does
    // The link identifies the pairing: finding the same one at the end shows that it was kept, not
    // cancelled and started again.
    const std::string link = std::get<PairingStatus::Qr>(status(*app).pairing.value).link;
    app->guide_page = 1;
    frame(*app);
    frame(*app);
    // Page one found a pairing already pending and started none, so leaving the page must not
    // cancel it.
    EXPECT_FALSE(app->guide_started_pairing);
    click(*app, "Next");
    frame(*app);
    EXPECT_EQ(app->guide_page, 2u);
    ASSERT_TRUE(qr_pending(status(*app)));
    EXPECT_EQ(std::get<PairingStatus::Qr>(status(*app).pairing.value).link, link);
}

TEST_F(GuideFrames, SkipWritesOnboardedOnceAndTheNextStartHasNoGuide) {
    {
        // The block ends this App's life, so the one made after it starts from the saved file, as
        // after a restart.
        auto app = make_app(runner_.context());
        ImGui::SetCurrentContext(runner_.imgui());
        frame(*app);
        click(*app, "Skip guide");
        EXPECT_FALSE(app->guide_open);
        frame(*app);
        EXPECT_FALSE(shown("##first_run_guide"));
        EXPECT_TRUE(load_settings_from(settings_dir()).onboarded);
    }
    auto again = make_app(runner_.context());
    frame(*again);
    EXPECT_FALSE(again->guide_open);
    EXPECT_FALSE(shown("##first_run_guide"));

    // Opened again with "Guide" and finished: onboarded is already saved, nothing is written.
    click(*again, "Guide");
    EXPECT_TRUE(again->guide_open);
    // With the file gone, any save would create it again, so its absence at the end proves that
    // nothing was written.
    fs::remove(settings_dir() / "settings.json");
    // Set directly, because walking there would pass page one and start a pairing.
    again->guide_page = 2;
    frame(*again);
    click(*again, "Done");
    EXPECT_FALSE(again->guide_open);
    // Finishing puts the guide back to its first page for the next time it is opened.
    EXPECT_EQ(again->guide_page, 0u);
    EXPECT_FALSE(fs::exists(settings_dir() / "settings.json"));
}

TEST_F(GuideFrames, AClickOnTheBackdropCancelsThePairingAsCloseDoes) {
    auto app = make_app(runner_.context());
    ImGui::SetCurrentContext(runner_.imgui());
    // The home is new, so the guide would be open and show the pairing itself; the separate dialog
    // appears only without it.
    app->guide_open = false;
    start_qr_pairing(app->engine_handle);
    frame(*app);
    frame(*app);
    ASSERT_TRUE(shown("##qr_pairing"));
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(40, 400);  // beside the dialog, over the side of the window
    frame(*app);
    io.MouseDown[0] = true;
    frame(*app);
    io.MouseDown[0] = false;
    frame(*app);
    EXPECT_FALSE(qr_pending(status(*app)));
    // The dialog follows the pairing in the status, so it needs one more frame to disappear after
    // the cancelling.
    frame(*app);
    EXPECT_FALSE(shown("##qr_pairing"));
}

TEST_F(GuideFrames, AFailedSaveOfOnboardedIsLoggedWithItsReason) {
    // The configuration folder's place is taken by a file: settings.json cannot be written.
    testing::spit(home_.path() / "blocked", "");
    // Has to stand before make_app, and takes the place of the fixture's value for this test. A
    // path that leads through a regular file fails with "Not a directory", the reason looked for
    // below.
    ScopedEnv blocked("XDG_CONFIG_HOME", (home_.path() / "blocked").string());
    auto app = make_app(runner_.context());
    ImGui::SetCurrentContext(runner_.imgui());
    frame(*app);
    // Starts after the first frame, so only what the click causes is counted.
    testing::LogCapture log;
    click(*app, "Skip guide");
    EXPECT_FALSE(app->guide_open);
    EXPECT_TRUE(status(*app).settings.onboarded) << "in force for this run all the same";
    // Exactly one line: a failed save is not tried again in each later frame.
    ASSERT_EQ(log.count("could not save the settings: "), 1u);
    for (const auto& line : log.lines())
        if (line.find("could not save the settings: ") != std::string::npos) {
            EXPECT_NE(line.find("Not a directory"), std::string::npos) << line;
        }
    // Shown as every other failed settings save is.
    ASSERT_TRUE(app->strip_state.status);
    EXPECT_TRUE(app->strip_state.status->is_error);
    EXPECT_EQ(app->strip_state.status->text.rfind("Couldn't save your settings: ", 0), 0u)
        << app->strip_state.status->text;
    EXPECT_NE(app->strip_state.status->text.find("Not a directory"), std::string::npos);
}

// A settings file this process cannot read gives the defaults (so the guide
// opens), and closing the guide leaves the user's file as it was.
TEST_F(GuideFrames, ClosingTheGuideNeverReplacesASettingsFileThatCouldNotBeRead) {
    Settings mine;
    // With this saved, a guide that opens all the same shows that the file was not read.
    mine.onboarded = true;
    mine.fps = 60;
    ASSERT_TRUE(save_settings_to(settings_dir(), mine).ok());
    const fs::path file = settings_dir() / "settings.json";
    const std::string before = testing::slurp(file);
    fs::permissions(file, fs::perms::none);
    std::unique_ptr<App> app;
    {
        // Root may read a file whatever its mode says, so that ability is given up while the App
        // loads its settings. The block ends right after, since slurp below has to read the same
        // file.
        testing::WithoutFileOverrides no_override;
        ASSERT_TRUE(no_override.ok());
        app = make_app(runner_.context());
    }
    ImGui::SetCurrentContext(runner_.imgui());
    frame(*app);
    ASSERT_TRUE(app->guide_open);
    click(*app, "Skip guide");
    EXPECT_FALSE(app->guide_open);
    EXPECT_EQ(testing::slurp(file), before);
    ASSERT_TRUE(app->strip_state.status);
    // The message carries the failure of the earlier reading, not one of writing: the App declines
    // to replace a file whose content it never saw.
    EXPECT_EQ(app->strip_state.status->text, "Couldn't save your settings: writing " + file.string() +
                                                  ": not replacing it, it could not be read: Permission denied");
}

}  // namespace
}  // namespace glimmerframe
