// The App's per-frame decisions without a window: health history, look
// previews, status texts, the start-hidden switch, closing to the tray and
// the preview upload.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "engine/engine_state.h"
#include "helpers/scoped_env.h"
#include "app/app.h"
#include "app/bars.h"
#include "app/fonts.h"
#include "app/key_queue.h"
#include "app/look_previews.h"
#include "app/runner.h"
#include "engine/qr_pairing.h"
#include "helpers/engine_status_builder.h"
#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "media/effects.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testing::EngineStatusBuilder;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- health history -------------------------------------------------------

struct HealthStep {
    double at_s;                 // time since the first step
    std::optional<uint64_t> frames;  // none: no live session
    // A running total for the session, like frames; the rates come from differences between two
    // steps.
    uint64_t bytes;
    size_t samples;              // history length afterwards
    bool baseline;               // a baseline afterwards
    std::optional<double> fps;   // of the newest sample, when one was added
    // Must be given whenever fps is, because the check on the new sample dereferences both.
    std::optional<double> mbps;
};

// The steps of one case share a history and a baseline, so each step depends on those before it;
// every case starts with both empty.
struct HealthCase {
    const char* name;
    std::vector<HealthStep> steps;
};

TEST(HealthHistory, OneSamplePerWholeSecondAndCountersThatGoDown) {
    const std::vector<HealthCase> cases = {
        {"first frame takes the baseline", {{0, 100, 1000, 0, true, {}, {}}}},
        {"0.6 s is too soon; the rates divide by the exact 1.2 s",
         {{0, 0, 0, 0, true, {}, {}}, {0.6, 18, 75000, 0, true, {}, {}}, {1.2, 36, 150000, 1, true, 30.0, 1.0}}},
        {"a new session: the baseline goes, the samples stay, and the next sample comes a second after the new baseline",
         {{0, 0, 0, 0, true, {}, {}},
          {1, 30, 125000, 1, true, 30.0, 1.0},
          {1.5, 5, 1000, 1, false, {}, {}},
          {1.6, 8, 2000, 1, true, {}, {}},
          {2.5, 30, 100000, 1, true, {}, {}},
          {2.6, 38, 127000, 2, true, 30.0, 1.0}}},
        {"only the byte counter going down counts as a new session too",
         {{0, 10, 5000, 0, true, {}, {}}, {1, 40, 100, 0, false, {}, {}}}},
        {"no session empties everything", {{0, 0, 0, 0, true, {}, {}}, {1, 30, 0, 1, true, 30.0, 0.0}, {2, {}, 0, 0, false, {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<HealthSample> samples;
        std::optional<HealthBaseline> baseline;
        // Time is handed to the function as an argument, so the steps are offsets from one fixed
        // moment and the test never waits.
        const auto t0 = Clock::now();
        for (const auto& s : c.steps) {
            std::optional<PhoneStatus> phone;
            // Without a frame count the optional stays empty, which is how the history is told
            // that no session is live.
            if (s.frames) {
                phone.emplace();
                phone->frames_decoded = *s.frames;
                phone->video_bytes = s.bytes;
                phone->round_trip_ms = 12.5;
            }
            // Taken before the update, so the later comparison proves that this very step added
            // the sample being checked.
            const size_t before = samples.size();
            update_health_history(samples, baseline,
                                  phone, t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at_s)));
            EXPECT_EQ(samples.size(), s.samples) << "at " << s.at_s;
            EXPECT_EQ(baseline.has_value(), s.baseline) << "at " << s.at_s;
            if (s.fps) {
                // An assertion and not an expectation, because back() on an empty deque is
                // undefined.
                ASSERT_GT(samples.size(), before) << "at " << s.at_s;
                EXPECT_NEAR(samples.back().fps, *s.fps, 1e-9);
                EXPECT_NEAR(samples.back().mbps, *s.mbps, 1e-9);
                EXPECT_EQ(samples.back().latency_ms, 12.5);
            }
        }
    }
}

// Pins both sides of the age limit: a sample exactly 60 s old is kept, one a millisecond older is
// dropped.
TEST(HealthHistory, KeepsSixtySecondsAndTheSampleExactlySixtyOld) {
    std::deque<HealthSample> samples;
    std::optional<HealthBaseline> baseline;
    PhoneStatus phone;
    const auto t0 = Clock::now();
    // Second 0 only sets the baseline; each of the 61 seconds after it adds a sample.
    for (int s = 0; s <= 61; ++s) {
        phone.frames_decoded = s * 30u;
        update_health_history(samples, baseline, phone, t0 + std::chrono::seconds(s));
    }
    // Samples at 1..61 s; at 61 s the one from 1 s is exactly 60 s old and stays.
    ASSERT_EQ(samples.size(), 61u);
    EXPECT_EQ(samples.front().at, t0 + 1s);
    // One millisecond is too soon for another sample, so the count can only fall: the sample from
    // 1 s is now 60.001 s old and goes, leaving 60.
    update_health_history(samples, baseline, phone, t0 + 61s + 1ms);
    EXPECT_EQ(samples.size(), 60u);
    EXPECT_EQ(samples.front().at, t0 + 2s);
    // The phone never got a round-trip time here, and the sample keeps that as unset instead of 0.
    EXPECT_FALSE(samples.front().latency_ms.has_value());
}

// ---- look previews --------------------------------------------------------

PreviewFrame thumbnail(uint64_t seq, uint32_t w = 8, uint32_t h = 4, std::optional<size_t> bytes = {}) {
    // Builds a small YUY2 picture with two bytes per pixel, so 8 x 4 needs 64 bytes. The optional
    // byte count overrides that size for the cases with too few or too many bytes.
    PreviewFrame f;
    f.seq = seq;
    f.width = w;
    f.height = h;
    f.bytes.assign(bytes.value_or(size_t{w} * h * 2), 0);
    // Even bytes are brightness and rise from 60 to 122 at the default size; odd bytes are colour
    // and stay near the neutral 128. The varied brightness lets an adjustment show in the result.
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(i % 2 == 0 ? 60 + i : 128 + (i % 7));
    return f;
}

// A rebuild needs a usable thumbnail and either a new sequence number or a changed key. The
// unusable thumbnails are paired with previews that were never made, so only their size can be the
// reason for the refusal.
TEST(LookPreviews, RebuildDecisions) {
    Effects base;
    Effects brighter = base;
    brighter.brightness = 0.25f;
    Effects warm = base;
    warm.look = Look::Warm;
    LookPreviews made;
    made.seq = 5;
    // The previews count as made from thumbnail 5 with the plain effects; each later row changes
    // one thing against that.
    made.made_with = look_preview_key(base);
    struct Case {
        const char* name;
        // A reference, so made and fresh must outlive the table.
        const LookPreviews& previews;
        PreviewFrame thumb;
        Effects current;
        bool rebuild;
    };
    const LookPreviews fresh;
    Effects blurred = base;
    // The previews are drawn without the background effect, so a change of it alone must not cost
    // a rebuild.
    blurred.background = Background::Blur{0.4f};
    // The zero sizes come with 16 bytes, more than the 0 they would need, so the byte check alone
    // would let them through. For 8 x 4 the limit is 64: 63 is refused and 65 is accepted.
    const Case cases[] = {
        {"nothing made yet", fresh, thumbnail(5), base, true},
        {"same thumbnail, same key", made, thumbnail(5), base, false},
        {"a new thumbnail", made, thumbnail(6), base, true},
        {"an adjustment changed", made, thumbnail(5), brighter, true},
        {"the look changed", made, thumbnail(5), warm, true},
        {"only the background changed", made, thumbnail(5), blurred, false},
        {"zero width", fresh, thumbnail(6, 0, 4, 16), base, false},
        {"zero height", fresh, thumbnail(6, 8, 0, 16), base, false},
        {"bytes short of width x height x 2", fresh, thumbnail(6, 8, 4, 63), base, false},
        {"more bytes than needed", fresh, thumbnail(6, 8, 4, 65), base, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(look_previews_need_rebuild(c.previews, c.thumb, look_preview_key(c.current)), c.rebuild);
    }
}

// Counts uploads per texture name in a headless context to show when the previews are really made
// again.
TEST(LookPreviews, SevenTexturesMadeOnceAndReplacedWhenTheLookChanges) {
    HeadlessContext context;
    LookPreviews previews;
    auto thumb = std::make_shared<const PreviewFrame>(thumbnail(1));
    Effects effects;
    effects.brightness = 0.3f;
    effects.background = Background::Blur{0.5f};
    update_look_previews(previews, context, thumb, effects);
    // Same thumbnail and effects as the call before; the counts of 1 below show that this one did
    // nothing.
    update_look_previews(previews, context, thumb, effects);
    const char* names[] = {"look-none", "look-warm", "look-cool", "look-bw", "look-vivid", "look-studio", "look-fade"};
    for (size_t i = 0; i < kPreviewLookCount; ++i) {
        // The order matters: texture i belongs to look i, so the names are compared by index.
        EXPECT_EQ(look_texture_name(i), names[i]);
        EXPECT_EQ(context.uploads(names[i]), 1) << names[i];
        ASSERT_TRUE(previews.textures[i].has_value());
        EXPECT_EQ(previews.textures[i]->name, names[i]);
    }
    EXPECT_EQ(previews.seq, 1u);
    ASSERT_TRUE(previews.made_with.has_value());
    // The effects passed in had a blur, but the stored key has the background off; that is why a
    // blur change alone does not rebuild.
    EXPECT_TRUE(previews.made_with->background.is_off());

    // Every preview shows the adjustments: "none" is the thumbnail through them.
    std::vector<uint8_t> adjusted = thumb->bytes;
    // Repeats the expected work outside the function under test: background off, tables built from
    // the key, applied in place to a copy of the thumbnail, then converted to RGBA.
    Effects key = effects;
    key.background = Background::Off{};
    apply_effect_tables(build_effect_tables(key), adjusted);
    EXPECT_EQ(context.image("look-none")->bytes, yuy2_to_rgba(adjusted, 8, 4));
    // Guards the check above: if brightness had no effect on this picture, the equality would hold
    // even with the adjustments ignored.
    EXPECT_NE(context.image("look-none")->bytes, yuy2_to_rgba(thumb->bytes, 8, 4));
    EXPECT_NE(context.image("look-bw")->bytes, context.image("look-none")->bytes);

    effects.look = Look::Vivid;  // the chosen look is part of the key
    update_look_previews(previews, context, thumb, effects);
    // All seven are uploaded a second time, not just the texture of the look that was chosen.
    for (const char* n : names) EXPECT_EQ(context.uploads(n), 2) << n;
}

// ---- status texts ---------------------------------------------------------

TEST(StatusTexts, PhoneLine) {
    // The advice shown for recent skipping, kept apart because of its long third field.
    const StatusText skipped{"This computer can't keep up with the video", palette::warn_amber,
                             "Frames are being skipped so the picture doesn't fall behind. Pick a lower resolution "
                             "or frame rate, or turn on \"Use the GPU to decode\" in Settings."};
    // set changes a fresh PhoneStatus, so a row names only what differs from a phone about which
    // nothing is known.
    struct Case {
        const char* name;
        std::function<void(PhoneStatus&)> set;
        std::vector<StatusText> expected;
    };
    // For rows that touch only the phone's state: creates the optional state first, then lets the
    // row fill it. The inner lambda captures the function by value because it outlives this call.
    auto with_state = [](std::function<void(State&)> f) {
        return [f](PhoneStatus& p) {
            p.state.emplace();
            f(*p.state);
        };
    };
    // Latency, battery and the skipped count share one muted text, joined by dots and leaving out
    // what is unknown. Heat, a paused camera and recent skipping each get a text of their own.
    const std::vector<Case> cases = {
        {"nothing known", [](PhoneStatus&) {}, {}},
        {"latency, battery charging, skipped frames",
         [](PhoneStatus& p) {
             // Figures are rounded to whole numbers: 41.6 ms becomes 42, and a battery of 0.874
             // becomes 87%.
             p.round_trip_ms = 41.6;
             p.state.emplace();
             p.state->battery = 0.874;
             p.state->charging = true;
             p.frames_dropped = 3;
         },
         {{"Latency 42 ms · Battery 87% (charging) · 3 frames skipped", palette::text_muted, {}}}},
        {"battery half, not charging", with_state([](State& s) { s.battery = 0.5; }),
         {{"Battery 50%", palette::text_muted, {}}}},
        {"hot and critical", with_state([](State& s) { s.thermal = "critical"; }),
         {{"Phone is hot (critical)", palette::error_red, {}}}},
        {"hot and serious", with_state([](State& s) { s.thermal = "serious"; }),
         {{"Phone is hot (serious)", palette::warn_amber, {}}}},
        {"other thermal words say nothing", with_state([](State& s) { s.thermal = "fair"; }), {}},
        {"in a call", with_state([](State& s) { s.camera_paused = "call"; }),
         {{"The phone is in a call, so its camera is paused", palette::warn_amber, {}}}},
        {"in use", with_state([](State& s) { s.camera_paused = "inUse"; }),
         {{"Another app on the phone is using the camera", palette::warn_amber, {}}}},
        {"background", with_state([](State& s) { s.camera_paused = "background"; }),
         {{"Glimmer Frame isn't open on the phone's screen", palette::warn_amber, {}}}},
        {"overheated", with_state([](State& s) { s.camera_paused = "overheated"; }),
         {{"The phone paused its camera because it's too hot", palette::warn_amber, {}}}},
        {"an unknown pause word", with_state([](State& s) { s.camera_paused = "lunch"; }),
         {{"The phone paused its camera", palette::warn_amber, {}}}},
        {"thermal before the pause, skipping last",
         [](PhoneStatus& p) {
             p.state.emplace();
             p.state->thermal = "serious";
             p.state->camera_paused = "call";
             // Independent of frames_dropped: the counter adds the "frames skipped" figure, while
             // this flag brings up the advice.
             p.skipped_recently = true;
         },
         {{"Phone is hot (serious)", palette::warn_amber, {}},
          {"The phone is in a call, so its camera is paused", palette::warn_amber, {}},
          skipped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneStatus p;
        c.set(p);
        // Compares the whole list, so order, colours and the absence of further texts are checked
        // along with the wording.
        EXPECT_EQ(phone_status_texts(p), c.expected);
    }
}

// The size is set to something other than the default 1920 x 1080, so the "ready" text can only be
// right if it comes from these settings.
TEST(StatusTexts, VirtualCameraLine) {
    Settings settings;
    settings.width = 1280;
    settings.height = 720;
    // NotLoaded and InUse carry a detail text "x", which must not appear in the line.
    const std::pair<VirtualCameraStatus, StatusText> cases[] = {
        {{VirtualCameraStatus::Starting{}}, {"Starting virtual camera…", palette::text_muted, {}}},
        {{VirtualCameraStatus::Running{"/dev/video10"}}, {"Virtual camera ready · 1280 × 720", palette::ok_green, {}}},
        {{VirtualCameraStatus::NotLoaded{"x"}}, {"Virtual camera not set up", palette::warn_amber, {}}},
        {{VirtualCameraStatus::InUse{"x"}}, {"Virtual camera in use by another program", palette::warn_amber, {}}},
        {{VirtualCameraStatus::Off{}}, {"Virtual camera stopped", palette::text_muted, {}}},
    };
    for (const auto& [status, expected] : cases) EXPECT_EQ(camera_status_text(status, settings), expected);
}

// Draws the bar into a 1280 pixel wide harness and checks positions as well as texts.
TEST(StatusTexts, TheStatusBarDrawsThePhoneTextsAndTheCameraLineAtTheRightEdge) {
    testing::UiHarness ui(ImVec2(1280, 34));
    PhoneStatus phone = testing::greeted_phone("Pixel", SocketAddress::v4({127, 0, 0, 1}, 7310));
    phone.round_trip_ms = 8.2;
    const EngineStatus connected =
        EngineStatusBuilder().connected(phone).camera({VirtualCameraStatus::Running{"/dev/video10"}}).build();
    const EngineStatus idle = EngineStatusBuilder().build();
    // The drawing lambda reads this pointer anew in each frame, so pointing it elsewhere changes
    // the status without installing another lambda.
    const EngineStatus* shown = &connected;
    ui.show([&] { phone_status_line(*shown); });
    ui.frame();
    const auto& latency = ui.widget("Latency 8 ms");
    const auto& camera = ui.widget("Virtual camera ready · 1920 × 1080");
    const auto dots = ui.probe().by_helper("label_then_dot");
    // Two widgets are expected from the helper: the camera text and its dot. The assertion
    // protects the indexing below.
    ASSERT_EQ(dots.size(), 2u);
    // Picks the dot by kind, so the check does not depend on the order in which the two were
    // recorded.
    const auto* dot = dots[0]->kind == WidgetKind::Dot ? dots[0] : dots[1];
    EXPECT_LT(latency.rect.max.x, camera.rect.min.x);
    EXPECT_LT(camera.rect.max.x, dot->rect.min.x);       // the dot after the text
    // 1280 - 16 - 12 = 1252, so the dot's right side has to lie beyond x = 1252.
    EXPECT_GT(dot->rect.max.x, 1280 - 16 - 12);          // at the right edge
    shown = &idle;
    ui.frame();
    EXPECT_EQ(ui.probe().find("Latency 8 ms"), nullptr);
    ui.widget("Starting virtual camera…");
}

// A copied Settings must own its scenes: renaming one in the copy leaves the original alone.
TEST(Settings, CloneSettingsCopiesEverySlot) {
    Settings s;
    s.last_phone = "Pixel";
    // Mixes empty and filled slots, so both kinds go through the copy and the comparison.
    s.scenes = {std::nullopt, default_scene(), std::nullopt};
    s.scenes[1]->name = "Desk";
    Settings copy = s;
    EXPECT_EQ(copy, s);
    copy.scenes[1]->name = "Sofa";
    EXPECT_EQ(s.scenes[1]->name, "Desk");
}

// ---- keys between frames ------------------------------------------------------

TEST(KeyEventQueue, EachKeyChangesAtMostOnceAFrameInOrder) {
    // The numbers reappear in the expected strings below: "341+" is Ctrl going down.
    constexpr int kEsc = 256, kA = 65, kCtrl = 341, kTab = 258, kShift = 340;
    struct Case {
        const char* name;
        std::vector<KeyEvent> events;                 // arrived during one wait
        std::vector<std::vector<std::string>> frames;  // "key+" / "key-" / "key*" (repeat) per frame
        std::vector<KeyEvent> earlier = {};            // handed over in a frame before the wait
    };
    // '+' is a press, '-' a release, and '*' a repeat, which also counts as down.
    auto ev = [](int key, char what) { return KeyEvent{key, what != '-', what == '*'}; };
    // Each inner list is what one take_frame() must return, and an empty one is a frame without
    // events. In the Shift and Tab row, Tab's press goes out alone; Shift's release may not share
    // its frame and waits, and Tab's release queues behind it. The next frame then delivers both
    // releases, with the modifier first.
    const Case cases[] = {
        {"a tap is down for one frame", {ev(kEsc, '+'), ev(kEsc, '-')}, {{"256+"}, {"256-"}, {}}},
        {"a double tap takes four frames", {ev(kA, '+'), ev(kA, '-'), ev(kA, '+'), ev(kA, '-')},
         {{"65+"}, {"65-"}, {"65+"}, {"65-"}, {}}},
        {"two keys tapped together go down together",
         {ev(kA, '+'), ev(kEsc, '+'), ev(kA, '-'), ev(kEsc, '-')}, {{"65+", "256+"}, {"65-", "256-"}}},
        {"repeats while held pass, and wait behind a held change",
         {ev(kA, '+'), ev(kA, '*'), ev(kA, '-'), ev(kA, '*')}, {{"65+", "65*"}, {"65-", "65*"}, {}}},
        {"a release of a key that is up changes nothing", {ev(kA, '-'), ev(kA, '+')}, {{"65-", "65+"}, {}}},
        // A key of another kind waits behind a waiting event too, or the two
        // would meet in one frame as a shortcut (Ctrl+A).
        {"a tap then Ctrl down: Ctrl waits behind the release", {ev(kA, '+'), ev(kA, '-'), ev(kCtrl, '+')},
         {{"65+"}, {"65-", "341+"}, {}}},
        {"a Ctrl tap then A down: A waits behind Ctrl's release", {ev(kCtrl, '+'), ev(kCtrl, '-'), ev(kA, '+')},
         {{"341+"}, {"341-", "65+"}, {}}},
        // The toolkit reads the modifiers as they are when the frame starts,
        // so a modifier that changes after another key in the same frame
        // would be read as changed before it.
        {"A down then Ctrl down: Ctrl waits behind the press", {ev(kA, '+'), ev(kCtrl, '+')}, {{"65+"}, {"341+"}, {}}},
        {"Shift held, Tab down, Shift up before Tab up: the release waits behind Tab's press",
         {ev(kTab, '+'), ev(kShift, '-'), ev(kTab, '-')}, {{"258+"}, {"340-", "258-"}, {}}, {ev(kShift, '+')}},
        {"Ctrl down then A down go together", {ev(kCtrl, '+'), ev(kA, '+')}, {{"341+", "65+"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyEventQueue queue;
        for (const auto& e : c.earlier) queue.push(e);
        // Gives the earlier events a frame of their own, so that Shift, for example, is already
        // held when the tested events arrive.
        if (!c.earlier.empty()) queue.take_frame();
        for (const auto& e : c.events) queue.push(e);
        for (std::size_t f = 0; f < c.frames.size(); ++f) {
            std::vector<std::string> got;
            // repeat is tested before down, because a repeat has both set and would otherwise look
            // like a press.
            for (const auto& e : queue.take_frame())
                got.push_back(std::to_string(e.key) + (e.repeat ? "*" : e.down ? "+" : "-"));
            EXPECT_EQ(got, c.frames[f]) << "frame " << f;
        }
        // Catches events left over after the last listed frame, which the comparisons above would
        // not see.
        EXPECT_FALSE(queue.pending());
    }
}

// ---- the App over a headless runner ----------------------------------------


using testing::ScopedEnv;

// Runs a real App against a headless runner with a temporary home, so settings are read and
// written there and not in the user's own folders.
class AppFrames : public ::testing::Test {
protected:
    // The environment is changed before any test body calls make_app, so the App already sees it
    // when it starts.
    AppFrames()
        : home_("gf-app"),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          home_env_("HOME", home_.path().string()),
          path_("PATH", (home_.path() / "no-programs").string()),  // no pactl: the engine runs without a microphone
          runner_(testing::shared_font_atlas()) {}

    // Replaces the tray start with one that succeeds with an empty handle or one that fails with a
    // fixed message, so no session bus is needed.
    std::unique_ptr<App> make_app(std::vector<std::string> args, bool tray) {
        AppStartOptions options;
        options.args = std::move(args);
        if (tray)
            options.start_tray = [](TrayStart) -> Result<TrayHandle> { return TrayHandle{}; };
        else
            options.start_tray = [](TrayStart) -> Result<TrayHandle> {
                return Error::message("no StatusNotifierWatcher on the session bus");
            };
        return App::create(runner_.context(), std::move(options));
    }

    // Taking the commands empties the list, so the result counts the hides since the last call.
    int hides() {
        int n = 0;
        for (auto c : runner_.context()->take_commands()) n += c == WindowCommand::Hide;
        return n;
    }

    // Must stay the first member: the variables below are built from its path, and destruction in
    // reverse order restores them before the folder goes.
    testing::TempDir home_;
    ScopedEnv config_, home_env_, path_;
    HeadlessRunner runner_;
};

// Walks to frame 9, then 10, then 14, to show that the hide comes at the tenth frame exactly and
// is not repeated.
TEST_F(AppFrames, StartHiddenAtTheTenthFrameOnlyWithATray) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool tray;
        bool hides;
    };
    // The switch is compared as a whole word, so "--minimized=yes" does nothing, and the first
    // argument is searched like the rest.
    const Case cases[] = {
        {"--minimized with a tray", {"glimmerframe-app", "--minimized"}, true, true},
        {"--minimized without a tray", {"glimmerframe-app", "--minimized"}, false, false},
        {"only an argument that is exactly --minimized", {"glimmerframe-app", "--minimized=yes"}, true, false},
        {"the program path counts", {"--minimized"}, true, true},
        {"no switch", {"glimmerframe-app"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the App is made, because a failed tray start is logged during
        // creation.
        testing::LogCapture log;
        auto app = make_app(c.args, c.tray);
        EXPECT_EQ(log.contains("no tray icon: no StatusNotifierWatcher on the session bus"), !c.tray);
        for (int frame = 1; frame <= 9; ++frame) runner_.frame(*app);
        EXPECT_EQ(hides(), 0);
        EXPECT_TRUE(app->window_handle.visible->load());
        runner_.frame(*app);
        EXPECT_EQ(hides(), c.hides ? 1 : 0);
        EXPECT_EQ(app->window_handle.visible->load(), !c.hides);
        for (int frame = 11; frame <= 14; ++frame) runner_.frame(*app);
        EXPECT_EQ(hides(), 0);
        // The runner is shared by all cases, but the count belongs to the App and so starts afresh
        // in each.
        EXPECT_EQ(app->frame_count, 14u);
    }
}

// Only a tray together with the setting turns a close into a hide; if either is absent, the App
// closes.
TEST_F(AppFrames, CloseHidesToTheTrayOnlyWithTrayAndSetting) {
    struct Case {
        bool tray;
        bool close_to_tray;
        bool closes;
    };
    for (const auto& c : {Case{true, true, false}, Case{true, false, true}, Case{false, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "tray " << c.tray << ", close_to_tray " << c.close_to_tray);
        auto app = make_app({"glimmerframe-app"}, c.tray);
        // Set under the state's lock, straight in the engine, so no settings file is involved.
        app->engine_handle.state->with([&](EngineState& s) { s.settings.close_to_tray = c.close_to_tray; });
        EXPECT_FALSE(runner_.frame(*app));
        (void)hides();
        // The third argument asks the window to close, and the return value tells whether the App
        // really ends.
        EXPECT_EQ(runner_.frame(*app, 1.0 / 30, true), c.closes);
        EXPECT_EQ(hides(), c.closes ? 0 : 1);
        // The visible flag changes only on a hide; a real close leaves it true.
        EXPECT_EQ(app->window_handle.visible->load(), c.closes);
    }
}

// An upload costs a copy of the picture to the GPU, so it must follow new pictures and not frames.
TEST_F(AppFrames, ThePreviewIsUploadedOnlyOnANewSequenceNumber) {
    auto app = make_app({"glimmerframe-app"}, false);
    auto& context = *runner_.context();
    runner_.frame(*app);
    EXPECT_EQ(context.uploads("video"), 0);
    EXPECT_FALSE(app->preview_texture.has_value());

    // Four bytes per pixel: 4 x 2 x 4 = 32.
    std::vector<uint8_t> rgba(4 * 2 * 4, 200);
    app->engine_handle.preview->store_preview(rgba, 4, 2);
    runner_.frame(*app);
    // A second frame with the same picture, which must not raise the count.
    runner_.frame(*app);
    EXPECT_EQ(context.uploads("video"), 1);
    ASSERT_TRUE(app->preview_texture.has_value());
    EXPECT_EQ(app->preview_texture->name, "video");
    EXPECT_EQ(context.image("video")->bytes, rgba);

    // The second picture has another height as well, so the existing "video" texture has to take
    // on a new size.
    rgba.assign(4 * 6 * 4, 7);
    app->engine_handle.preview->store_preview(rgba, 4, 6);
    runner_.frame(*app);
    EXPECT_EQ(context.uploads("video"), 2);
    EXPECT_EQ(app->preview_texture->height, 6u);
    EXPECT_EQ(context.image("video")->bytes, rgba);
    EXPECT_EQ(app->last_preview_seq, app->engine_handle.preview->latest_preview()->seq);
}

// The first App finds no settings file and gets the defaults, where onboarded is false. The second
// finds the file saved in between.
TEST_F(AppFrames, TheGuideOpensUntilOnboardedAndTheLogoIsLoaded) {
    auto first = make_app({"glimmerframe-app"}, false);
    EXPECT_TRUE(first->guide_open);
    ASSERT_TRUE(first->logo_texture.has_value());
    EXPECT_EQ(first->logo_texture->name, "logo");
    EXPECT_GT(first->logo_texture->width, 0u);

    Settings onboarded;
    onboarded.onboarded = true;
    // The folder must match XDG_CONFIG_HOME from the fixture plus the application's own folder
    // name, or the next App would load the defaults again.
    ASSERT_TRUE(save_settings_to(home_.path() / "config" / "glimmerframe", onboarded).ok());
    auto second = make_app({"glimmerframe-app"}, false);
    EXPECT_FALSE(second->guide_open);
}

TEST_F(AppFrames, TabShowsTheFocusRingAndAPointerPressHidesIt) {
    auto app = make_app({"glimmerframe-app"}, false);
    // GetIO works on the current ImGui context, so the runner's has to be selected first.
    ImGui::SetCurrentContext(runner_.imgui());
    ImGuiIO& io = ImGui::GetIO();
    // Follows each input frame with a released one, so the next call is a new press and not a key
    // or button still held.
    auto frame_with = [&](bool tab, bool press) {
        // KeysDown is indexed by the platform's key numbers; KeyMap translates ImGui's own key
        // into one.
        io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = tab;
        io.MouseDown[0] = press;
        runner_.frame(*app);
        io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = false;
        io.MouseDown[0] = false;
        runner_.frame(*app);
    };
    frame_with(true, false);
    EXPECT_TRUE(app->focus_ring);
    frame_with(false, true);
    EXPECT_FALSE(app->focus_ring);
    // Switches the ring on again, otherwise the last check would pass without the press having
    // done anything.
    frame_with(true, false);
    frame_with(true, true);  // both in one frame: the press wins
    EXPECT_FALSE(app->focus_ring);
}

// ImGui keeps a window's record after it stops being drawn, so finding it is not enough; Active
// tells whether it was drawn in the latest frame. The name must be the one given to Begin,
// including the hashes.
bool dialog_shown(const char* id) {
    ImGuiWindow* w = ImGui::FindWindowByName(id);
    return w && w->Active;
}

TEST_F(AppFrames, CtrlTabOpensNoWindowList) {
    auto app = make_app({"glimmerframe-app"}, false);
    app->guide_open = false;
    ImGui::SetCurrentContext(runner_.imgui());
    ImGuiIO& io = ImGui::GetIO();
    // The window list has no public state, so the test looks into ImGui's internal context.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    runner_.frame(*app);
    // Ctrl held past the list's delay, Tab pressed twice in between.
    io.KeyCtrl = true;
    for (int i = 0; i < 12; ++i) {
        // Down for one frame at 1 and again at 5, with releases between, so ImGui sees two
        // separate presses while Ctrl stays held.
        io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = i == 1 || i == 5;
        runner_.frame(*app);
        EXPECT_EQ(g.NavWindowingTarget, nullptr) << "frame " << i;
        EXPECT_FALSE(dialog_shown("###NavWindowingList")) << "frame " << i;
    }
    io.KeyCtrl = false;
    io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = false;
    runner_.frame(*app);
    // Checked after Ctrl is let go, since the fading list would keep this second target for a
    // while.
    EXPECT_EQ(g.NavWindowingTargetAnim, nullptr);
}

TEST_F(AppFrames, PendingEffectsWaitForTheDragToEndThenApplyAndSaveOnce) {
    auto app = make_app({"glimmerframe-app"}, false);
    app->guide_open = false;
    ImGui::SetCurrentContext(runner_.imgui());
    ImGuiIO& io = ImGui::GetIO();
    const fs::path settings_file = home_.path() / "config" / "glimmerframe" / "settings.json";
    Effects dragged;
    dragged.brightness = 0.4f;

    // The held button stands for a slider drag that is still going on.
    io.MouseDown[0] = true;
    for (int i = 0; i < 3; ++i) {
        app->look_previews.pending_effects = dragged;
        app->look_previews.looks_panel_shown = true;  // as the looks tab does while it draws
        runner_.frame(*app);
        EXPECT_TRUE(app->look_previews.pending_effects.has_value());
        // Each frame uses up the flag, so the panel has to raise it again every time it draws;
        // that is how the App notices that the panel is gone.
        EXPECT_FALSE(app->look_previews.looks_panel_shown);
    }
    // During the drag nothing may reach the disk, or each small movement would write the file.
    EXPECT_FALSE(fs::exists(settings_file));
    io.MouseDown[0] = false;
    app->look_previews.looks_panel_shown = true;
    // One frame after the release is enough for both the engine and the file to hold the new
    // value.
    runner_.frame(*app);
    EXPECT_FALSE(app->look_previews.pending_effects.has_value());
    EXPECT_EQ(engine_status(app->engine_handle).settings.effects.brightness, 0.4f);
    // Read back from disk and compared exactly, so the float must survive the trip through JSON.
    EXPECT_EQ(load_settings_from(settings_file.parent_path()).effects.brightness, 0.4f);

    // The tab no longer drawn: pending effects apply even with a button held.
    dragged.contrast = 0.2f;
    // looks_panel_shown is deliberately not raised this time; without that, the held button would
    // keep the effects waiting.
    app->look_previews.pending_effects = dragged;
    io.MouseDown[0] = true;
    runner_.frame(*app);
    io.MouseDown[0] = false;
    EXPECT_FALSE(app->look_previews.pending_effects.has_value());
    EXPECT_EQ(engine_status(app->engine_handle).settings.effects.contrast, 0.2f);
}

TEST_F(AppFrames, TheGuideHidesTheQrDialogAndCancelsOnlyItsOwnPairing) {
    auto app = make_app({"glimmerframe-app"}, false);
    ImGui::SetCurrentContext(runner_.imgui());
    // Asks the engine for a new status at each call, so the answer is never an old snapshot.
    auto qr_pending = [&] { return std::holds_alternative<PairingStatus::Qr>(engine_status(app->engine_handle).pairing.value); };

    // A QR pairing started elsewhere: the guide hides its dialog but leaves it.
    start_qr_pairing(app->engine_handle);
    ASSERT_TRUE(qr_pending());
    runner_.frame(*app);
    EXPECT_TRUE(dialog_shown("##first_run_guide"));
    EXPECT_FALSE(dialog_shown("##qr_pairing"));
    EXPECT_TRUE(qr_pending());

    // The guide's own pairing page started one: leaving the page cancels it.
    app->guide_page = 1;
    // This flag marks the pairing as the guide's own; without it the guide leaves a pairing alone,
    // as the part above shows.
    app->guide_started_pairing = true;
    runner_.frame(*app);
    // Staying on page 1 keeps the pairing, so the cancel below is caused by the page change alone.
    EXPECT_TRUE(qr_pending());
    app->guide_page = 2;
    runner_.frame(*app);
    EXPECT_FALSE(qr_pending());
    EXPECT_FALSE(app->guide_started_pairing);

    // Escape closes the guide, marks the user onboarded and lets the QR dialog show.
    start_qr_pairing(app->engine_handle);
    app->guide_page = 1;
    app->guide_started_pairing = true;
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[io.KeyMap[ImGuiKey_Escape]] = true;
    runner_.frame(*app);
    io.KeysDown[io.KeyMap[ImGuiKey_Escape]] = false;
    EXPECT_FALSE(app->guide_open);
    // The guide goes back to its first page, so opening it again would not resume at the pairing
    // step.
    EXPECT_EQ(app->guide_page, 0u);
    EXPECT_FALSE(qr_pending());  // the guide's pairing goes with it
    EXPECT_TRUE(engine_status(app->engine_handle).settings.onboarded);
    // A new pairing, started with the guide closed, shows that it was the guide that kept the QR
    // dialog hidden.
    start_qr_pairing(app->engine_handle);
    runner_.frame(*app);
    EXPECT_FALSE(dialog_shown("##first_run_guide"));
    EXPECT_TRUE(dialog_shown("##qr_pairing"));

    // Escape on the QR dialog cancels that pairing.
    io.KeysDown[io.KeyMap[ImGuiKey_Escape]] = true;
    runner_.frame(*app);
    io.KeysDown[io.KeyMap[ImGuiKey_Escape]] = false;
    EXPECT_FALSE(qr_pending());
}

// Plays the pairing by hand, without a phone: the state first holds a prompt with no question,
// then the code is set, then the prompt is finished.
TEST_F(AppFrames, TheCodeDialogShowsOnceTheCodeIsKnownAndUntilThePromptCloses) {
    auto app = make_app({"glimmerframe-app"}, false);
    ImGui::SetCurrentContext(runner_.imgui());
    // Shared with the engine state, so the later changes to the prompt are seen by the App in its
    // next frame.
    auto prompt = std::make_shared<PairingPrompt>();
    app->engine_handle.state->with([&](EngineState& s) { s.pairing.value = PairingState::Code{"Pixel", prompt}; });
    runner_.frame(*app);
    EXPECT_TRUE(dialog_shown("##first_run_guide"));
    // The pairing is already in its code stage, but there is no code to show yet.
    EXPECT_FALSE(dialog_shown("##code_pairing"));
    set_pairing_prompt_question(*prompt, nullptr, "123456");
    runner_.frame(*app);
    EXPECT_TRUE(dialog_shown("##code_pairing"));  // even with the guide open
    // The test leaves the pairing state as it is, so the finished prompt alone has to make the
    // dialog go.
    finish_pairing_prompt(*prompt);
    runner_.frame(*app);
    EXPECT_FALSE(dialog_shown("##code_pairing"));
}

}  // namespace
}  // namespace glimmerframe
