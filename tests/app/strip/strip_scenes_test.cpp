// The scenes row: the camera request a scene gives, the summaries, and the
// row drawn headless: tiles without and with a phone, applying, the marks,
// "Save current" with renaming by typed keys, Update and Delete, each edit
// reaching settings.json.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/runner.h"
#include "app/strip/capture_pump.h"
#include "app/strip/scenes_row.h"
#include "app/strip/strip_layout.h"
#include "app/theme.h"
#include "engine/engine_state.h"
#include "helpers/engine_status_builder.h"
#include "helpers/temp_dir.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::UiHarness;
namespace fs = std::filesystem;

// By default a camera has no formats, features or zoom range, so each case spells out only what it
// is about.
Camera camera(std::string id, std::string position, std::string lens, std::vector<Format> formats = {},
              std::vector<std::string> features = {}, std::optional<Range<double>> zoom = {}) {
    Camera c;
    c.id = std::move(id);
    c.name = c.id;
    c.position = std::move(position);
    c.lens = std::move(lens);
    c.formats = std::move(formats);
    c.features = std::move(features);
    c.zoom = zoom;
    return c;
}

TEST(SceneRequest, BuiltFromTheSceneAndWhatThePhoneOffers) {
    Scene scene;  // back wide 1920x1080 @30 h264 8 Mbit/s, zoom 1, torch off, stabilization on
    // The camera and codec in use are the fallbacks when the phone cannot match the scene. They
    // differ from the scene's back camera and h264, so a result shows which source it came from.
    State state;
    state.camera = "front";
    state.codec = "hevc";
    // setup changes a fresh scene and empty capabilities, and check looks only at the fields its
    // case concerns.
    struct Case {
        const char* name;
        std::function<void(Scene&, Capabilities&)> setup;
        std::function<void(const CameraRequest&)> check;
    } cases[] = {
        {"no matching lens: the camera in use with its nearest format",
         [](Scene& s, Capabilities& c) {
             // No camera has this lens, so the one in use, "front", is taken even though "back" is
             // on the scene's side. Of its formats 1280x720 is nearer to 1920x1080 than 640x480,
             // and its rates include the scene's 30.
             s.lens = "tele";
             c.cameras = {camera("back", "back", "wide", {{1280, 720, {30}}}),
                          camera("front", "front", "wide", {{640, 480, {30}}, {1280, 720, {24, 30}}})};
         },
         [](const CameraRequest& r) {
             EXPECT_EQ(r.camera, "front");
             EXPECT_EQ(r.width, 1280u);
             EXPECT_EQ(r.height, 720u);
             EXPECT_EQ(r.fps, 30u);
         }},
        {"same distance: the later format that lists the scene's rate",
         [](Scene& s, Capabilities& c) {
             s.fps = 60;
             // All three formats have the scene's size, so only the rate can decide. Stopping at
             // the first would give 30, the only rate it lists.
             c.cameras = {camera("b", "back", "wide", {{1920, 1080, {30}}, {1920, 1080, {60}}, {1920, 1080, {60, 30}}})};
         },
         [](const CameraRequest& r) {
             EXPECT_EQ(r.camera, "b");
             EXPECT_EQ(r.fps, 60u);
         }},
        {"45 between 30 and 60: the earlier on a tie",
         [](Scene& s, Capabilities& c) {
             s.fps = 45;
             // 45 is 15 away from both rates, and the first one listed wins.
             c.cameras = {camera("b", "back", "wide", {{1920, 1080, {30, 60}}})};
         },
         [](const CameraRequest& r) { EXPECT_EQ(r.fps, 30u); }},
        {"no formats: the scene's size and rate; no torch feature, no zoom range",
         [](Scene& s, Capabilities& c) {
             s.torch = true;
             s.fps = 25;
             // With no formats to choose from, the scene's size and rate go through unchanged.
             // With no features, the torch the scene wants is left out of the request.
             c.cameras = {camera("b", "back", "wide")};
         },
         [](const CameraRequest& r) {
             EXPECT_EQ(r.width, 1920u);
             EXPECT_EQ(r.height, 1080u);
             EXPECT_EQ(r.fps, 25u);
             EXPECT_FALSE(r.torch);
             EXPECT_FALSE(r.stabilization);
             EXPECT_FALSE(r.zoom);
             EXPECT_EQ(r.mirror, false);
             EXPECT_FALSE(r.audio);
         }},
        {"zoom clamped into the range; features give torch and stabilization",
         [](Scene& s, Capabilities& c) {
             s.zoom = 8.0;
             s.torch = true;
             // Zoom 8 is above the range's end and becomes 5. Listing both features lets the
             // scene's torch and stabilization through.
             c.cameras = {camera("b", "back", "wide", {}, {"torch", "stabilization"}, Range<double>{1.0, 5.0})};
         },
         [](const CameraRequest& r) {
             EXPECT_EQ(r.zoom, 5.0);
             EXPECT_EQ(r.torch, true);
             EXPECT_EQ(r.stabilization, true);
         }},
        {"a codec the phone lacks gives the phone's; bitrate clamped",
         [](Scene& s, Capabilities& c) {
             s.codec = "vp9";
             // The scene's vp9 is not in the list, so the codec in use, hevc, is taken rather than
             // h264, the first in the list. The scene's 8,000,000 bit/s is cut to the range's
             // 6,000,000.
             c.codecs = {"h264", "hevc"};
             c.bitrate = Range<std::uint64_t>{1'000'000, 6'000'000};
             c.cameras = {camera("b", "back", "wide")};
         },
         [](const CameraRequest& r) {
             EXPECT_EQ(r.codec, "hevc");
             EXPECT_EQ(r.bitrate, 6'000'000u);
         }},
        {"ranges upside down or not numbers still give a request",
         [](Scene& s, Capabilities& c) {
             s.zoom = 3.0;
             // With its low end above its high end the bitrate range is not applied, and the
             // scene's 8,000,000 stays. Using std::clamp on such a range would be undefined
             // behaviour.
             c.bitrate = Range<std::uint64_t>{9'000'000, 2'000'000};
             // Only the low end is unusable here. The high end still holds and brings zoom 3 down
             // to 2.
             c.cameras = {camera("b", "back", "wide", {}, {}, Range<double>{NAN, 2.0})};
         },
         [](const CameraRequest& r) {
             EXPECT_EQ(r.bitrate, 8'000'000u);
             EXPECT_EQ(r.zoom, 2.0);
             EXPECT_EQ(r.codec, "h264") << "no codec list: the scene's";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied for each case, so one case's changes cannot reach the next.
        Scene s = scene;
        Capabilities caps;
        c.setup(s, caps);
        c.check(build_scene_request(s, caps, state));
    }
}

TEST(SceneRequest, Summaries) {
    Scene uhd;
    uhd.width = 3840;
    uhd.height = 2160;
    uhd.fps = 30;
    uhd.effects.look = Look::None;
    // The size is shortened to a familiar name, and Look::None is shown as "Original".
    EXPECT_EQ(scene_summary(uhd), "4K · 30 · Original");
    Scene hd;
    hd.width = 1280;
    hd.height = 720;
    hd.fps = 60;
    hd.effects.look = Look::Studio;
    EXPECT_EQ(scene_summary(hd), "720p · 60 · Studio");
    EXPECT_EQ(look_display_name(Look::BlackWhite), "B&W");
}

// Draws the scenes row without running engine threads or a phone. Tests change the engine's
// settings or the status directly, call refresh to rebuild the status from the settings, and draw
// a frame to see the result. A change in the settings is not in the status until refresh is
// called.
struct ScenesUi : ::testing::Test {
    testing::TempDir dir{"gf-strip-scenes"};
    App app;
    EngineStatus status;
    // Much wider than the 600 given to the row, which leaves empty window space for a click
    // outside it.
    UiHarness ui{ImVec2(1400, 400)};
    // Stays as it was at the start, so tests can compare the engine's later settings with it.
    Settings settings;

    ScenesUi() {
        gst_init(nullptr, nullptr);
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        settings.captures_dir = (dir.path() / "captures").string();
        app.engine_handle = assemble_engine_handle(settings, std::string("no microphone"), std::string("none"));
        refresh(false);
        // The closure reads the status member anew in each frame, so a refresh needs no second
        // call to show.
        ui.show([this] { scenes_section(app, status, 600); });
    }
    // The frame's status from the engine's settings, with or without a phone.
    void refresh(bool phone) {
        // Replaces the whole status. Values a test has put into it by hand, such as the phone's
        // zoom, are lost.
        status = testing::status_from_settings(app.engine_handle, phone);
    }
    // Reads the file rather than the engine's memory, so checks through it prove that an edit was
    // stored.
    Settings saved() const { return load_settings_from(dir.path() / "config" / "glimmerframe"); }
};

TEST_F(ScenesUi, WithoutAPhoneTilesAreInert) {
    ui.frame();
    const auto tiles = ui.probe().by_helper("scene_tile");
    // Three of the four slots hold a scene at the start. The fourth is free, which is where the
    // save button puts a new one.
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_EQ(tiles[0]->rect.width(), 144) << "floor((600 - 24) / 4)";
    EXPECT_EQ(tiles[0]->rect.height(), 56);
    for (const auto* t : tiles) EXPECT_FALSE(t->enabled);
    EXPECT_EQ(tiles[0]->tooltip, "Connect a phone to use scenes.");
    const ProbedWidget& save = ui.widget("Save current settings as a scene");
    EXPECT_FALSE(save.enabled);
    EXPECT_EQ(save.tooltip, "Connect a phone to save a scene.");
    // A click on a disabled tile must leave no mark behind.
    ui.click(tiles[0]->label);
    EXPECT_FALSE(app.strip_state.applied_scene);
}

TEST_F(ScenesUi, ApplyingMarksTheTileAndDriftShowsModified) {
    refresh(true);
    ui.frame();
    // Taken before the click, because the label later gains " applied" or " modified" and the
    // plain part is needed to find both.
    const std::string first = ui.probe().by_helper("scene_tile")[0]->label;
    ui.click(first);
    ASSERT_EQ(app.strip_state.applied_scene, 0u);
    EXPECT_TRUE(app.strip_state.applied_at);
    const Scene scene = *settings.scenes[0];
    EXPECT_EQ(saved().effects, scene.effects) << "the scene's effects are saved";
    refresh(true);
    ui.frame();
    // No key has been recorded yet, and the tile already counts as applied.
    EXPECT_NE(ui.probe().find(first + " applied"), nullptr);

    // The key as recorded after the click, then a drift of the adjustments.
    app.strip_state.applied_key = scene_key(*status.phone->state, status.settings.effects);
    ui.frame();
    EXPECT_NE(ui.probe().find(first + " applied"), nullptr);
    // The key covers the effects as well as the phone's state, so a brightness change alone makes
    // the current key differ from the recorded one.
    app.engine_handle.state->with([](EngineState& s) { s.settings.effects.brightness = 0.3f; });
    refresh(true);
    ui.frame();
    EXPECT_NE(ui.probe().find(first + " modified"), nullptr);
}

TEST_F(ScenesUi, AZoomThePhoneClampedWithinTheFirstSecondsIsNoChange) {
    refresh(true);
    ui.frame();
    const std::string first = ui.probe().by_helper("scene_tile")[0]->label;
    ui.click(first);
    // A copy of the click's time. The pump below is given a time computed from it, so the test
    // need not sleep.
    const auto clicked = *app.strip_state.applied_at;
    // The phone settles on a zoom of its own before the key is taken.
    status.phone->state->zoom = 2.7;
    HeadlessContext gui;
    // At 1.6 seconds after the click the pump records the key from this status, with zoom 2.7.
    // That becomes the baseline, whatever the scene asked for.
    run_capture_pump(app.strip_state, app.engine_handle, gui, status, clicked + std::chrono::milliseconds(1600));
    ASSERT_TRUE(app.strip_state.applied_key);
    // Drawn without refresh, which would overwrite the zoom set above.
    ui.frame();
    EXPECT_NE(ui.probe().find(first + " applied"), nullptr);
    status.phone->state->zoom = 3.0;  // a later change is one
    ui.frame();
    EXPECT_NE(ui.probe().find(first + " modified"), nullptr);
}

TEST_F(ScenesUi, SaveCurrentNamesTheSceneAndRenamesByTypedKeys) {
    refresh(true);
    ui.frame();
    ui.click("Save current settings as a scene");
    ASSERT_TRUE(saved().scenes[3]);
    // The default name comes from the slot's position: index 3 gives "Scene 4".
    EXPECT_EQ(saved().scenes[3]->name, "Scene 4");
    // The size comes from the phone's current state, not from a new Scene, whose width is 1920.
    EXPECT_EQ(saved().scenes[3]->width, 1280u);
    EXPECT_EQ(app.strip_state.applied_scene, 3u);
    ASSERT_TRUE(app.strip_state.rename);
    refresh(true);
    // Two frames, so that the name field is drawn and has the keyboard before keys are sent.
    ui.frame();
    ui.frame();
    EXPECT_NE(ui.probe().find("Scene name"), nullptr);

    // Select all, type over it, Enter.
    ImGui::GetIO().KeyCtrl = true;
    // This older Dear ImGui input looks keys up through KeyMap, so A needs an index there for
    // Ctrl+A to work.
    ImGui::GetIO().KeyMap[ImGuiKey_A] = 200;
    ui.press_keys({ImGuiKey_A});
    // Released before typing, since a text field ignores typed characters while Ctrl is held.
    ImGui::GetIO().KeyCtrl = false;
    // The spaces around the name are trimmed when it is committed, so "Studio" is stored.
    ImGui::GetIO().AddInputCharactersUTF8("  Studio  ");
    ui.frame();
    ui.press_keys({ImGuiKey_Enter});
    EXPECT_FALSE(app.strip_state.rename);
    EXPECT_EQ(saved().scenes[3]->name, "Studio");
    EXPECT_EQ(saved().scenes.size(), 4u);
}

// Selected text of the rename field is dark on the accent, as in the
// settings' text fields.
TEST_F(ScenesUi, TheRenameFieldDrawsSelectedTextDarkOnTheAccent) {
    // Puts the app's own style in place, since the test looks for the palette's colours in what is
    // drawn.
    install_app_style(ImGui::GetStyle());
    refresh(true);
    ui.frame();
    ui.click("Save current settings as a scene");
    refresh(true);
    ui.frame();
    ui.frame();
    const Rect field = ui.widget("Scene name").rect;
    // Gives the box around all vertices of one colour inside the name field, or nothing if there
    // are none. It reads the window's draw list, so it describes the last frame drawn.
    auto painted_in = [&](Color32 colour) {
        const ImDrawList* dl = ImGui::FindWindowByName("harness")->DrawList;
        std::optional<Rect> r;
        for (const ImDrawVert& v : dl->VtxBuffer) {
            if (v.col != colour.u32() || v.pos.x < field.min.x || v.pos.x > field.max.x ||
                v.pos.y < field.min.y || v.pos.y > field.max.y)
                continue;
            // The first match starts the box as a single point; starting from zero would stretch
            // it to the window's corner.
            if (!r) r = Rect{v.pos, v.pos};
            r->min = ImVec2(std::min(r->min.x, v.pos.x), std::min(r->min.y, v.pos.y));
            r->max = ImVec2(std::max(r->max.x, v.pos.x), std::max(r->max.y, v.pos.y));
        }
        return r;
    };
    ImGui::GetIO().KeyCtrl = true;
    ImGui::GetIO().KeyMap[ImGuiKey_A] = 200;
    ui.press_keys({ImGuiKey_A});
    ImGui::GetIO().KeyCtrl = false;
    // One more frame after the key, so that the draw list read below contains the selection.
    ui.frame();
    const auto fill = painted_in(palette::accent);
    ASSERT_TRUE(fill) << "no selection in the accent";
    const auto text = painted_in(palette::on_accent);
    ASSERT_TRUE(text) << "the selected text is not drawn in on_accent";
    // The text must lie within the selection's fill, with one pixel of slack on either side.
    EXPECT_GE(text->min.x, fill->min.x - 1);
    EXPECT_LE(text->max.x, fill->max.x + 1);
    // Any letter still in the ordinary text colour would mean that part of the name was left
    // unselected.
    EXPECT_FALSE(painted_in(palette::text_light)) << "all of the text is selected";
}

TEST_F(ScenesUi, BlankOrCancelledRenamesKeepTheName) {
    refresh(true);
    // The pair holds the slot and the typed text. Here a blank text is committed; below a usable
    // name is cancelled, so each reason for keeping the old name is tried alone.
    app.strip_state.rename = std::make_pair(std::size_t{0}, std::string("   "));
    finish_rename(app, false);
    app.strip_state.rename = std::make_pair(std::size_t{0}, std::string("New"));
    finish_rename(app, true);
    EXPECT_FALSE(app.strip_state.rename);
    EXPECT_EQ(app.engine_handle.state->with([](const EngineState& s) { return s.settings.scenes[0]->name; }),
              settings.scenes[0]->name);
}

TEST_F(ScenesUi, UpdateKeepsTheNameAndDeleteEmptiesTheSlot) {
    refresh(true);
    const auto current = current_camera(status);
    ASSERT_TRUE(current);
    // Set to another slot on purpose, so that the update has to move the mark to slot 1.
    app.strip_state.applied_scene = 0;
    ui.frame();
    // The name comes from the slot the menu was opened on.
    ui.right_click("Scene Streaming");
    ui.click("Update with current settings");
    ASSERT_TRUE(saved().scenes[1]);
    EXPECT_EQ(saved().scenes[1]->name, "Streaming");
    EXPECT_EQ(saved().scenes[1]->height, 720u);
    EXPECT_EQ(app.strip_state.applied_scene, 1u);
    // Update records the key at once from the current state, whereas after applying a scene the
    // pump records it later.
    EXPECT_EQ(app.strip_state.applied_key, scene_key(current->state, status.settings.effects));

    refresh(true);
    ui.frame();
    ui.right_click("Scene Meeting");  // not the applied one
    ui.click("Delete");
    // Deleting slot 0 does not shift the others, so index 1 still means the same scene.
    EXPECT_EQ(app.strip_state.applied_scene, 1u);
    refresh(true);
    ui.frame();
    // The label now ends in " applied", because the recorded key matches the status.
    ui.right_click("Scene Streaming applied");
    ui.click("Delete");
    EXPECT_FALSE(app.strip_state.applied_scene);
    const Settings after = saved();
    // There are still four slots: deleting empties a slot and does not shorten the list.
    ASSERT_EQ(after.scenes.size(), 4u);
    EXPECT_FALSE(after.scenes[0]);
    EXPECT_FALSE(after.scenes[1]);
    EXPECT_TRUE(after.scenes[2]);
}

TEST_F(ScenesUi, TheMenuStaysOpenWhenThePhoneLeaves) {
    refresh(true);
    ui.frame();
    ui.right_click("Scene Meeting");
    EXPECT_TRUE(ui.widget("Update with current settings").enabled);
    // Only the status changes here; the menu was opened by an earlier frame and must survive.
    refresh(false);
    ui.frame();
    ASSERT_NE(ui.probe().find("Update with current settings"), nullptr) << "the menu closed";
    EXPECT_FALSE(ui.widget("Update with current settings").enabled);
    // The disabled entry must do nothing and must not close the menu either, since Rename is
    // clicked in it next.
    ui.click("Update with current settings");
    EXPECT_FALSE(app.strip_state.applied_scene);
    ui.click("Rename");  // still works
    EXPECT_TRUE(app.strip_state.rename);
}

TEST_F(ScenesUi, ARenameIsCommittedByClickingElsewhere) {
    refresh(true);
    ui.frame();
    ui.right_click("Scene Meeting");
    ui.click("Rename");
    ui.frame();
    ui.frame();
    ASSERT_NE(ui.probe().find("Scene name"), nullptr);
    // No Ctrl+A is needed here: opening the field selects the whole name, so "Studio" replaces
    // "Meeting" instead of being added to it.
    ImGui::GetIO().AddInputCharactersUTF8("Studio");  // typed over the selected name
    ui.frame();
    // To the right of the 600 wide row but still inside the 1400x400 window, so the click hits no
    // widget.
    ui.move_to(ImVec2(1000, 300));  // empty space of the window
    ui.frame();
    // Press and release get a frame each, so that both are seen as separate events.
    ui.set_button(true);
    ui.frame();
    ui.set_button(false);
    ui.frame();
    ui.frame();
    EXPECT_FALSE(app.strip_state.rename);
    EXPECT_EQ(saved().scenes[0]->name, "Studio");
}

TEST_F(ScenesUi, ALongNameIsCutOnlyBetweenCharactersAndStoredOnlyWhenEdited) {
    std::string long_name;
    for (int i = 0; i < 140; ++i) long_name += "\xc3\xa9";  // 280 bytes of "é"
    // Put straight into the engine's memory and not saved, so settings.json does not exist until a
    // rename writes it.
    app.engine_handle.state->with([&](EngineState& s) { s.settings.scenes[0]->name = long_name; });
    const fs::path file = dir.path() / "config" / "glimmerframe" / "settings.json";
    refresh(true);
    ui.frame();
    ui.right_click("Scene " + long_name);
    ui.click("Rename");
    ui.frame();
    ui.frame();
    ui.press_keys({ImGuiKey_Enter});  // committed without an edit
    EXPECT_FALSE(app.strip_state.rename);
    // The field can hold only part of this name. Storing its text on Enter without an edit would
    // silently shorten the name.
    EXPECT_FALSE(fs::exists(file)) << "nothing was edited, so nothing is stored";
    EXPECT_EQ(app.engine_handle.state->with([](const EngineState& s) { return s.settings.scenes[0]->name; }),
              long_name);

    // Edited at its end: the field held the name cut at a character boundary.
    ui.right_click("Scene " + long_name);
    ui.click("Rename");
    ui.frame();
    ui.frame();
    ImGui::GetIO().KeyMap[ImGuiKey_End] = 201;
    ui.press_keys({ImGuiKey_End});
    ImGui::GetIO().AddInputCharactersUTF8("!");
    ui.frame();
    ui.press_keys({ImGuiKey_Enter});
    ASSERT_TRUE(fs::exists(file));
    const Settings stored = saved();
    ASSERT_TRUE(stored.scenes[0]);
    // 254 bytes are 127 whole characters of two bytes. A cut at 255 would keep only the first byte
    // of the 128th, which is not valid UTF-8.
    EXPECT_EQ(stored.scenes[0]->name, long_name.substr(0, 254) + "!");
    // Checked after saved() has loaded the file, so loading it must not have left a ".bad" file
    // beside it either.
    EXPECT_FALSE(fs::exists(file.string() + ".bad"));

    // A name that is not valid UTF-8 is never written.
    app.strip_state.rename = std::make_pair(std::size_t{0}, std::string("Bad \xc3"));
    // The text ends in the first byte of a two-byte character with nothing after it. The commit is
    // refused and the earlier name stays on disk.
    finish_rename(app, false);
    EXPECT_EQ(saved().scenes[0]->name, long_name.substr(0, 254) + "!");
}

TEST_F(ScenesUi, AFailedSaveIsShownOnTheStrip) {
    fs::create_directories(dir.path() / "config");
    // With a plain file where the settings folder belongs, settings.json cannot be created. Unlike
    // removed permissions, this also stops a test run as root.
    testing::spit(dir.path() / "config" / "glimmerframe", "a file where the folder should be");
    delete_scene(app, 2);
    ASSERT_TRUE(app.strip_state.status);
    EXPECT_TRUE(app.strip_state.status->is_error);
    // Only the start is compared, because the rest gives the cause of the failure.
    EXPECT_EQ(app.strip_state.status->text.rfind("Couldn't save your settings: ", 0), 0u) << app.strip_state.status->text;
    EXPECT_FALSE(app.engine_handle.state->with([](const EngineState& s) { return s.settings.scenes[2].has_value(); }))
        << "the change stays in force";
}

}  // namespace
}  // namespace glimmerframe
