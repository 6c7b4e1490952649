// The settings window over the real App and engine on a headless runner:
// the draft, Apply and its hint, Forget, "Pair a phone", the autostart
// switch, and the plain decisions behind them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "ui/ui_harness.h"
#include "helpers/scoped_env.h"
#include "app/app.h"
#include "app/autostart.h"
#include "app/fonts.h"
#include "app/runner.h"
#include "app/settings_window.h"
#include "app/ui_probe.h"
#include "engine/commands.h"
#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "link/paired_phones.h"
#include "records/folders.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;

// 32 bytes in base64url: a fingerprint that parses.
constexpr const char* kFingerprintA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Differs from the first fingerprint, so two phones with the same name can still be told apart.
constexpr const char* kFingerprintB = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";


using testing::ScopedEnv;

class SettingsWindow : public ::testing::Test {
protected:
    // Points the configuration and home folders into a temporary one, so no test reads or changes
    // the user's own files. PATH names a folder that is never created, so no program is found
    // through it. The display is 1800 high because clicks go straight to a control's centre
    // without scrolling.
    SettingsWindow()
        : home_("gf-settings-window"),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          home_env_("HOME", home_.path().string()),
          path_("PATH", (home_.path() / "no-programs").string()),
          runner_(testing::shared_font_atlas(), ImVec2(1280, 1800)) {
        install_ui_probe(&probe_);
    }
    // The probe was installed by address, so it is taken out before the members are destroyed and
    // nothing can report to it after it is gone.
    ~SettingsWindow() override { install_ui_probe(nullptr); }

    // The settings are on disk before the first App is created, since the App loads them from
    // there. This is done here and not in the constructor because ASSERT_TRUE returns from its
    // function, which a constructor does not allow.
    void SetUp() override {
        Settings onboarded;
        onboarded.onboarded = true;
        onboarded.auto_connect = false;  // nothing to find here
        ASSERT_TRUE(save_settings_to(config_dir(), onboarded).ok());
        start_app();
    }

    // The App over what the configuration folder holds now, settings open.
    void start_app() {
        // The old App is destroyed before the next one is created, so the two never hold the same
        // folder and engine resources at once.
        app_.reset();
        AppStartOptions options;
        options.args = {"glimmerframe-app"};
        // Reports success with a handle that has no real tray behind it, so the App behaves as on
        // a desktop with a tray. One test resets the handle to see the other case.
        options.start_tray = [](TrayStart) -> Result<TrayHandle> { return TrayHandle{}; };
        app_ = App::create(runner_.context(), std::move(options));
        // The draft starts equal to the settings in force, which is what keeps Apply disabled
        // until a test changes something.
        app_->settings_draft = engine_status(app_->engine_handle).settings;
        app_->settings_open = true;
        frame();
    }

    fs::path config_dir() const { return home_.path() / "config" / "glimmerframe"; }

    // The probe is emptied before drawing, so it holds only the latest frame. Pointers from find()
    // and find_control() must not be used after the next frame.
    void frame() {
        probe_.begin_frame();
        runner_.frame(*app_);
    }

    const ProbedWidget* find(std::string_view label) const { return probe_.find(label); }
    // Skips plain labels, since a text elsewhere in the window may read the same as the control to
    // be clicked.
    const ProbedWidget* find_control(std::string_view label) const {
        for (const auto& w : probe_.widgets())
            if (w.label == label && w.kind != WidgetKind::Label) return &w;
        return nullptr;
    }

    // Hover, press and release over the control, one frame each.
    void click(std::string_view label) {
        const ProbedWidget* w = find_control(label);
        ASSERT_NE(w, nullptr) << label;
        // The centre is passed by value, as the frames drawn during the click invalidate the
        // widget pointer.
        click_at(w->rect.center());
    }
    // ImGui notices a press or a release by comparing one frame with the next, so each step needs
    // a frame of its own. The pointer then leaves the window and one more frame is drawn, so no
    // hover is left over for the checks that follow.
    void click_at(ImVec2 at) {
        ImGui::SetCurrentContext(runner_.imgui());
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.MousePos = ImVec2(-1000, -1000);
        frame();
    }

    bool applied_hint() const { return find("Applying briefly disconnects the phone.") != nullptr; }

    // The order matters: the variables and the runner are set up from the folder's path, and
    // destruction runs backwards, so the App goes first and the folder last.
    testing::TempDir home_;
    ScopedEnv config_, home_env_, path_;
    HeadlessRunner runner_;
    UiProbe probe_;
    std::unique_ptr<App> app_;
};

TEST_F(SettingsWindow, ApplyFollowsTheDraftAndSavesIt) {
    ASSERT_NE(find_control("Apply"), nullptr);
    EXPECT_FALSE(find_control("Apply")->enabled);
    EXPECT_FALSE(applied_hint());

    click("60");
    EXPECT_EQ(app_->settings_draft.fps, 60u);
    EXPECT_TRUE(find_control("Apply")->enabled);
    EXPECT_TRUE(applied_hint());
    click("30");  // changed back: nothing to apply
    EXPECT_FALSE(find_control("Apply")->enabled);

    // The recording format applies without the hint.
    click("MKV");
    EXPECT_TRUE(find_control("Apply")->enabled);
    EXPECT_FALSE(applied_hint());

    // A look chosen elsewhere while the window is open survives Apply.
    Effects effects;
    effects.look = Look::Warm;
    // Goes straight to the engine, past the window's draft. The next frame has to bring the new
    // look into the draft, or Apply would write the old one back.
    ASSERT_TRUE(set_effects(*app_->engine_handle.state, *app_->engine_handle.effects, effects, true).ok());
    frame();
    EXPECT_EQ(app_->settings_draft.effects.look, Look::Warm);

    click("60");
    click("Apply");
    // Read back from disk, so the check covers what was saved and not only what the App holds in
    // memory.
    const Settings saved = load_settings_from(config_dir());
    EXPECT_EQ(saved.fps, 60u);
    EXPECT_EQ(saved.capture_format, CaptureFormat::Mkv);
    EXPECT_EQ(saved.effects.look, Look::Warm);
    frame();
    EXPECT_FALSE(find_control("Apply")->enabled);
    EXPECT_TRUE(app_->settings_open);  // Apply leaves the window open
}

TEST_F(SettingsWindow, AFailedApplyIsShownOnTheStripAndStaysInForce) {
    // A file where the configuration folder should be: no save can succeed.
    fs::remove_all(config_dir());
    testing::spit(config_dir(), "not a folder");
    // Begins after the App has started, so only records made by this Apply are counted.
    testing::LogCapture log;
    click("MKV");
    click("Apply");
    // The engine takes the new format even though it could not be written, so the choice holds for
    // this run.
    EXPECT_EQ(engine_status(app_->engine_handle).settings.capture_format, CaptureFormat::Mkv);
    ASSERT_TRUE(app_->strip_state.status);
    EXPECT_TRUE(app_->strip_state.status->is_error);
    EXPECT_EQ(app_->strip_state.status->text.rfind("Couldn't save your settings: ", 0), 0u)
        << app_->strip_state.status->text;
    // One record of the failure: the engine's saver's.
    EXPECT_EQ(log.count("could not save the settings: "), 1u);
    // The strip's sentence is for the user only. If it were logged as well, one failure would
    // leave two records.
    EXPECT_EQ(log.count("Couldn't save your settings: "), 0u);
}

TEST_F(SettingsWindow, TheSizeDropDownListsThePresetsAndAPickClosesIt) {
    app_->settings_draft.width = 1280;
    app_->settings_draft.height = 720;
    frame();
    // The button is named after the draft's size, so setting 1280 by 720 directly makes it read
    // "720p" in the next frame.
    const ProbedWidget* size = find_control("720p");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->helper, "dropdown_button");
    EXPECT_FLOAT_EQ(size->rect.height(), 40);
    ASSERT_NE(find("##virtual_camera_device"), nullptr);
    EXPECT_FLOAT_EQ(find("##virtual_camera_device")->rect.height(), 40);
    click("720p");
    std::vector<std::pair<std::string, bool>> listed;
    for (const auto& w : probe_.widgets())
        if (w.helper == "size_preset") listed.emplace_back(w.label, w.selected.value_or(false));
    // Checks the order as well as the marks: smallest first, with only the size in the draft
    // selected.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{
                          {"720p", true}, {"1080p", false}, {"1440p", false}, {"4K", false}}));
    click("1440p");
    EXPECT_EQ(app_->settings_draft.width, 2560u);
    EXPECT_EQ(app_->settings_draft.height, 1440u);
    // The button now reads "1440p" like the entry just picked, so a closed list is recognised by
    // the missing helper and not by the label.
    for (const auto& w : probe_.widgets()) EXPECT_NE(w.helper, "size_preset") << "the list stays open after a pick";
    ASSERT_NE(find_control("1440p"), nullptr);
    EXPECT_EQ(find_control("1440p")->helper, "dropdown_button");
}

TEST_F(SettingsWindow, ForgetRemovesOnlyThatPhone) {
    auto identity = handle_identity(app_->engine_handle);
    ASSERT_TRUE(identity);
    // The same name twice on purpose: only the fingerprint can show which of the two was removed.
    for (auto [fp, name] : {std::pair{kFingerprintA, "Pixel"}, std::pair{kFingerprintB, "Pixel"}}) {
        auto parsed = parse_fingerprint(fp);
        ASSERT_TRUE(parsed.ok());
        ASSERT_TRUE(add_paired_phone(*identity->paired_phones, *parsed, name, std::nullopt).ok());
    }
    frame();
    EXPECT_EQ(find("No phones yet."), nullptr);
    // Index 1 asks for a second Forget button, so this holds only when both phones have a row.
    ASSERT_NE(probe_.find("Forget", 1), nullptr);

    testing::LogCapture log;
    click("Forget");  // the first of two phones with the same name: the first stored
    EXPECT_TRUE(log.contains(std::string("forgot phone ") + kFingerprintA));
    // Loads the file again, which shows that the phone is gone from disk and not just from the
    // list on screen.
    const auto left = paired_phone_list(*load_paired_phones(config_dir() / "paired-phones.json"));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].fingerprint, kFingerprintB);
    frame();
    EXPECT_EQ(probe_.find("Forget", 1), nullptr);
}

// Hundreds of paired phones: only the rows in view are drawn, in name order
// wherever the list is scrolled, and each row's Forget acts on its own phone.
TEST_F(SettingsWindow, ManyPairedPhonesDrawOnlyTheRowsInView) {
    constexpr int kPhones = 300;
    std::vector<PairedPhone> stored;  // stored in reverse name order
    for (int i = kPhones - 1; i >= 0; --i) {
        Fingerprint fingerprint;
        // The index is spread over two bytes because 300 phones do not fit in one: 299 becomes 43
        // and 1. With the first byte alone, phones 0 and 256 would share a fingerprint.
        fingerprint.bytes[0] = static_cast<std::uint8_t>(i);
        fingerprint.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        stored.push_back(PairedPhone{fingerprint.to_string(), fmt::format("Phone {:03}", i), std::nullopt});
    }
    testing::spit(config_dir() / "paired-phones.json", paired_phones_to_json(stored));
    // The file was written behind the running App's back, so a new App is needed to read it.
    start_app();

    // The names drawn this frame and the number of Forget buttons.
    auto drawn = [&] {
        std::vector<std::string> names;
        std::size_t forgets = 0;
        for (const auto& w : probe_.widgets()) {
            if (w.label.starts_with("Phone ")) names.push_back(w.label);
            if (w.label == "Forget") ++forgets;
        }
        // Every name drawn must have its own Forget button, so a row that is only half drawn shows
        // up here.
        EXPECT_EQ(names.size(), forgets);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        return std::pair{names, forgets};
    };
    auto [top, top_forgets] = drawn();
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front(), "Phone 000");
    EXPECT_LT(top_forgets, 50u) << "rows out of view were drawn";

    // Scrolled to the end: the last phones, and again only those in view.
    ImGui::SetCurrentContext(runner_.imgui());
    // The pointer has to rest on the list for the wheel to reach it. The step is far larger than
    // the list is long, so it stops at the end.
    ImGui::GetIO().MousePos = find("Phone 000")->rect.center();
    ImGui::GetIO().MouseWheel = -10000;
    // The first frame takes in the wheel and the second draws the rows at the new position.
    frame();
    frame();
    auto [bottom, bottom_forgets] = drawn();
    ASSERT_FALSE(bottom.empty());
    EXPECT_EQ(bottom.back(), "Phone 299");
    EXPECT_LT(bottom_forgets, 50u);

    // The last row's Forget forgets that phone, and the list follows.
    const ProbedWidget* last = nullptr;
    // Keeps overwriting the pointer, so it ends on the last Forget drawn, which is the one in the
    // bottom row.
    for (const auto& w : probe_.widgets())
        if (w.label == "Forget") last = &w;
    ASSERT_NE(last, nullptr);
    // Clicks by position, because click("Forget") would take the first button in view and forget
    // another phone.
    click_at(last->rect.center());
    const auto left = paired_phone_list(*load_paired_phones(config_dir() / "paired-phones.json"));
    ASSERT_EQ(left.size(), static_cast<std::size_t>(kPhones - 1));
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const PairedPhone& p) { return p.name == "Phone 299"; }));
    frame();
    auto [after, after_forgets] = drawn();
    ASSERT_FALSE(after.empty());
    // The list is now one row shorter while scrolled to its end, and it must still end with the
    // last phone left.
    EXPECT_EQ(after.back(), "Phone 298");
}

TEST_F(SettingsWindow, PairAPhoneClosesTheWindowAndStartsAQrPairing) {
    EXPECT_NE(find("No phones yet."), nullptr);
    click("Pair a phone");
    EXPECT_FALSE(app_->settings_open);
    // The pairing status is a variant, so the kind of pairing is checked by the alternative it
    // holds.
    EXPECT_TRUE(std::holds_alternative<PairingStatus::Qr>(engine_status(app_->engine_handle).pairing.value));
}

TEST_F(SettingsWindow, TheAutostartSwitchActsAtOnceAndShowsItsError) {
    // Lies in the temporary configuration folder, so switching autostart on here does not touch
    // the user's own login entries.
    const fs::path entry = home_.path() / "config" / "autostart" / "glimmerframe.desktop";
    click("Start when I log in");
    EXPECT_TRUE(app_->autostart_on);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_FALSE(find_control("Apply")->enabled);  // never a draft change
    click("Start when I log in");
    EXPECT_FALSE(app_->autostart_on);
    EXPECT_FALSE(fs::exists(entry));

    // A file where the folder should be: the change fails and the switch stays.
    fs::remove_all(entry.parent_path());
    // With a plain file in place of the folder, no entry can be created beneath it, and the
    // system's own words for that end up in the message.
    testing::spit(entry.parent_path(), "not a folder");
    click("Start when I log in");
    // The switch was off before the failed attempt, and it must show what is really in force and
    // not what was asked for.
    EXPECT_FALSE(app_->autostart_on);
    ASSERT_TRUE(app_->autostart_error);
    EXPECT_EQ(*app_->autostart_error, "Couldn't change this: Not a directory");
    EXPECT_NE(find("Couldn't change this: Not a directory"), nullptr);
}

TEST_F(SettingsWindow, WithoutATrayTheCloseSwitchIsExplained) {
    EXPECT_NE(find("Keep running in the tray when closed"), nullptr);
    // Takes away the handle that the fixture's start_tray supplied, leaving the App as if no tray
    // had been found.
    app_->tray_handle.reset();
    frame();
    EXPECT_EQ(find("Keep running in the tray when closed"), nullptr);
    EXPECT_NE(find("No system tray found on this desktop, so closing the window quits the app."), nullptr);
}

TEST_F(SettingsWindow, AChosenFolderIsTakenOnlyWhenItsNameIsUtf8) {
    app_->captures_picker = BackgroundJob<std::optional<std::string>>::start([] {
        // The byte 0xFF never occurs in UTF-8, so this name cannot be valid text.
        return std::optional<std::string>("/media/bad\xff name");
    });
    while (!app_->captures_picker->finished()) std::this_thread::yield();
    frame();
    // The picker is cleared even when its result is refused, so the folder can be chosen again.
    EXPECT_FALSE(app_->captures_picker);
    EXPECT_FALSE(app_->settings_draft.captures_dir);
    EXPECT_NE(find(kFolderNameRefused), nullptr);

    app_->captures_picker = BackgroundJob<std::optional<std::string>>::start([] {
        // The length is given because a string built from the bare literal would end at the zero
        // byte: 7 for "/media/", 3 for "nul", 1 for the zero and 4 for "name" make 15. A zero byte
        // is valid UTF-8, yet the name is refused with the same text.
        return std::optional<std::string>(std::string("/media/nul\0name", 15));
    });
    while (!app_->captures_picker->finished()) std::this_thread::yield();
    frame();
    EXPECT_FALSE(app_->settings_draft.captures_dir);
    EXPECT_NE(find(kFolderNameRefused), nullptr);

    app_->captures_picker = BackgroundJob<std::optional<std::string>>::start([] {
        return std::optional<std::string>("/media/Caméra");
    });
    while (!app_->captures_picker->finished()) std::this_thread::yield();
    frame();
    // Letters beyond ASCII are accepted as long as they are valid UTF-8, and a good choice also
    // removes the earlier refusal.
    EXPECT_EQ(app_->settings_draft.captures_dir, "/media/Caméra");
    EXPECT_EQ(find(kFolderNameRefused), nullptr);
    EXPECT_TRUE(find_control("Apply")->enabled);
    EXPECT_FALSE(applied_hint());
    click("Use default");
    EXPECT_FALSE(app_->settings_draft.captures_dir);
}

TEST(SettingsDecisions, SizeTextsHintsAndOrder) {
    EXPECT_EQ(size_choice_text(1280, 720), "720p");
    EXPECT_EQ(size_choice_text(3840, 2160), "4K");
    // Both numbers must match a preset to get its short name. 1600 by 900 has the usual shape but
    // no name, and 1280 by 1080 has only a familiar height.
    EXPECT_EQ(size_choice_text(1600, 900), "1600 \u00d7 900");
    EXPECT_EQ(size_choice_text(1280, 1080), "1280 \u00d7 1080");

    const Settings base;
    struct Case {
        const char* name;
        void (*change)(Settings&);
        // Whether Apply has to warn that the phone will be cut off. Each case changes a single
        // field, so the answer can come from that field alone.
        bool disconnects;
    };
    const Case cases[] = {
        {"fps", [](Settings& s) { s.fps = 60; }, true},
        {"size", [](Settings& s) { s.width = 1280; }, true},
        {"device", [](Settings& s) { s.device = "/dev/video11"; }, true},
        {"hw decode", [](Settings& s) { s.hw_decode = true; }, false},
        {"microphone", [](Settings& s) { s.mic_gain_db = 6; }, false},
        {"close to tray", [](Settings& s) { s.close_to_tray = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings draft = base;
        c.change(draft);
        EXPECT_FALSE(settings_equal(draft, base));
        EXPECT_EQ(apply_disconnects(draft, base), c.disconnects);
    }

    Effects a, b;
    // NaN is not equal to itself, so two identical sets of effects that hold it count as
    // different.
    a.brightness = b.brightness = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(effects_equal(a, b));
    a.brightness = b.brightness = 0.5f;
    EXPECT_TRUE(effects_equal(a, b));
    // The number in one and the text "0.5" in the other look alike, but they are different kinds
    // of background and so never equal.
    a.background = BackgroundBlur{0.5f};
    b.background = BackgroundImage{"0.5"};
    EXPECT_FALSE(effects_equal(a, b));

    // Sorted by name, so both "Pixel" phones come before "Zed", which was given first. Of the two
    // with the same name, a stays ahead of b.
    const auto sorted = phones_by_name({{"c", "Zed", {}}, {"a", "Pixel", {}}, {"b", "Pixel", {}}});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].fingerprint, "a");
    EXPECT_EQ(sorted[1].fingerprint, "b");
    EXPECT_EQ(sorted[2].fingerprint, "c");
}

}  // namespace
}  // namespace glimmerframe
