// The preview panel's decisions (room, fit, box, crop, screens, notices) as
// tables, its overlays' texts and thresholds, and the panel drawn headless.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/app.h"
#include "app/paint.h"
#include "app/panels/overlays.h"
#include "app/panels/preview_panel.h"
#include "helpers/engine_status_builder.h"
#include "helpers/temp_dir.h"
#include "media/recorder.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testing::EngineStatusBuilder;

// Works from the inside out: the layout and text functions are checked on plain numbers, then the
// harness draws the panel and the probe gives back each widget's label, rectangle and tooltip.
// Statuses made by live() and altered field by field feed both halves. A drawn test first gives
// the app an engine, then sets the drawing function, draws and looks widgets up. The drawing
// functions hold the status by reference, so an altered field shows at the next frame and not
// before. The picture is an invented texture handle, since no test looks at its pixels.
StreamFormat format(std::uint32_t w, std::uint32_t h, std::uint32_t rotation = 0) {
    StreamFormat f;
    f.codec = "h264";
    f.width = w;
    f.height = h;
    f.rotation = rotation;
    return f;
}

Camera camera(std::string id, std::string position) {
    Camera c;
    c.id = std::move(id);
    // The name equals the id until a test sets another, which is why the first camera appears as
    // "0" in the lens row.
    c.name = c.id;
    c.position = std::move(position);
    return c;
}

// A live phone filming with camera "0" (the given position) at the given stream.
EngineStatus live(std::string position, std::optional<StreamFormat> stream, std::uint64_t frames = 30) {
    PhoneStatus p = testing::greeted_phone("Pixel", SocketAddress::v4({192, 168, 1, 42}, 7310));
    // The state below has to name a camera from this list; otherwise the current camera, and with
    // it its position, cannot be found.
    p.capabilities.cameras = {camera("0", std::move(position))};
    p.state = State{};
    p.state->camera = "0";
    p.stream_format = std::move(stream);
    p.frames_decoded = frames;
    return EngineStatusBuilder().connected(p).build();
}

TEST(PreviewLayout, AspectsRoomAndFit) {
    Settings s = default_settings();
    s.width = 1280;
    s.height = 0;
    // A height of 0 counts as 1 instead of dividing by zero, so the aspect is 1280 / 1. The
    // stream's aspect below treats 640 x 0 in the same way.
    EXPECT_EQ(output_aspect(s), 1280.0);
    s.height = 720;
    EXPECT_DOUBLE_EQ(output_aspect(s), 16.0 / 9.0);

    EXPECT_EQ(stream_aspect(std::nullopt), std::nullopt);
    EXPECT_DOUBLE_EQ(*stream_aspect(format(1920, 1080, 0)), 1920.0 / 1080);
    EXPECT_DOUBLE_EQ(*stream_aspect(format(1920, 1080, 180)), 1920.0 / 1080);
    // A quarter turn, 90 or 270, swaps width and height, while 180 leaves the shape as it was.
    EXPECT_DOUBLE_EQ(*stream_aspect(format(1920, 1080, 90)), 1080.0 / 1920);
    EXPECT_DOUBLE_EQ(*stream_aspect(format(1920, 1080, 270)), 1080.0 / 1920);
    EXPECT_EQ(*stream_aspect(format(640, 0)), 640.0);

    // The strip switches to its wide layout at an inner width of 1000.
    EXPECT_EQ(strip_room(1027), 254);
    // The width passed in is 28 more than the inner one: 1028 gives exactly 1000 and the wide
    // layout, 1027 gives 999 and the stacked one, which needs about twice the height.
    EXPECT_EQ(strip_room(1028), 128);
    EXPECT_EQ(strip_room(400), 40 + 172 + 12);  // smallest tiles, stacked

    // Under Auto, either a portrait shape after rotation or a front camera is enough for fitting
    // the height; having no phone falls back to the width. An explicit choice overrides both, as
    // the front camera's portrait stream shows.
    struct Case {
        const char* what;
        PreviewFit chosen;
        EngineStatus status;
        ResolvedFit want;
    } cases[] = {
        {"no phone", PreviewFit::Auto, EngineStatusBuilder().build(), ResolvedFit::FitWidth},
        {"portrait stream", PreviewFit::Auto, live("back", format(1080, 1920)), ResolvedFit::FitHeight},
        {"landscape turned 90", PreviewFit::Auto, live("back", format(1920, 1080, 90)), ResolvedFit::FitHeight},
        {"front camera, landscape", PreviewFit::Auto, live("front", format(1920, 1080)), ResolvedFit::FitHeight},
        {"back camera, landscape", PreviewFit::Auto, live("back", format(1920, 1080)), ResolvedFit::FitWidth},
        {"chosen width, portrait", PreviewFit::FitWidth, live("front", format(1080, 1920)), ResolvedFit::FitWidth},
        {"chosen height", PreviewFit::FitHeight, live("back", format(1920, 1080)), ResolvedFit::FitHeight},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_fit(c.chosen, c.status), c.want) << c.what;

    // The 60 points are a gap of 12 and a row of 48 under the picture. Without a state there is no
    // current camera to show, so no room is set aside.
    EXPECT_EQ(lens_room(live("back", std::nullopt)), 60);
    EngineStatus stateless = live("back", std::nullopt);
    stateless.phone->state.reset();
    EXPECT_EQ(lens_room(stateless), 0);
    EXPECT_EQ(fit_chip_text(PreviewFit::Auto, resolve_fit(PreviewFit::Auto, live("back", format(1080, 1920)))),
              "Auto · Fit height");
    EXPECT_EQ(fit_chip_text(PreviewFit::FitWidth, ResolvedFit::FitWidth), "Fit width");
}

TEST(PreviewLayout, BoxesAndCropsForWideAndTallStreams) {
    const double a = 16.0 / 9.0;
    // Fit layout: limited by the width in a tall panel, by the height in a wide one; centred, top-aligned.
    Rect b = preview_box(ImVec2(10, 20), 800, 600, a, false);
    // At 800 wide the height is 800 × 9 / 16 = 450, which fits into 600, so the width is the
    // limit.
    EXPECT_FLOAT_EQ(b.width(), 800);
    EXPECT_FLOAT_EQ(b.height(), 450);
    EXPECT_FLOAT_EQ(b.min.y, 20);
    b = preview_box(ImVec2(10, 20), 800, 360, a, false);
    // Now 450 would not fit, so the height of 360 sets the width to 640. The spare 160 is split
    // into 80 on either side, which moves the left edge from 10 to 90.
    EXPECT_FLOAT_EQ(b.height(), 360);
    EXPECT_FLOAT_EQ(b.width(), 640);
    EXPECT_FLOAT_EQ(b.min.x, 10 + 80);
    // Fill layout takes the whole width and preview height.
    b = preview_box(ImVec2(0, 0), 800, 600, a, true);
    EXPECT_FLOAT_EQ(b.width(), 800);
    EXPECT_FLOAT_EQ(b.height(), 600);

    const Rect box{ImVec2(0, 0), ImVec2(800, 600)};
    {
        SCOPED_TRACE("fit layout: the whole texture over the box");
        // The stream's own aspect is passed as 9:16 and has no effect here, because this layout
        // shows the texture uncropped.
        const PictureRect p = picture_rect(box, false, a, 9.0 / 16.0);
        EXPECT_FLOAT_EQ(p.rect.width(), 800);
        EXPECT_FLOAT_EQ(p.uv0.x, 0);
        EXPECT_FLOAT_EQ(p.uv1.y, 1);
        EXPECT_EQ(p.rounding, 14);
    }
    {
        SCOPED_TRACE("tall stream in a wide output: the middle columns, as tall as the box");
        // The crop keeps r / a = 0.316 of the texture's width, centred, so u runs from about 0.342
        // to 0.658. Drawn 600 high, the picture is 337.5 wide; it does not reach the box's corners
        // and therefore has no rounding.
        const double r = 9.0 / 16.0;
        const PictureRect p = picture_rect(box, true, a, r);
        EXPECT_NEAR(p.uv0.x, 0.5 - r / (2 * a), 1e-6);
        EXPECT_NEAR(p.uv1.x, 0.5 + r / (2 * a), 1e-6);
        EXPECT_FLOAT_EQ(p.uv0.y, 0);
        EXPECT_FLOAT_EQ(p.uv1.y, 1);
        EXPECT_FLOAT_EQ(p.rect.height(), 600);
        EXPECT_NEAR(p.rect.width(), 600 * r, 1e-3);
        EXPECT_NEAR(p.rect.center().x, 400, 1e-3);
        EXPECT_EQ(p.rounding, 0);  // narrower than the box
    }
    {
        SCOPED_TRACE("a stream wider than the output: the middle rows, as wide as the box");
        // The same crop turned to rows: a / r = 0.762 of the height is kept, so v runs from about
        // 0.119 to 0.881 and the picture is about 343 high. It spans the full width and keeps the
        // rounded corners.
        const double r = 21.0 / 9.0;
        const PictureRect p = picture_rect(box, true, a, r);
        EXPECT_FLOAT_EQ(p.uv0.x, 0);
        EXPECT_NEAR(p.uv0.y, 0.5 - a / (2 * r), 1e-6);
        EXPECT_NEAR(p.uv1.y, 0.5 + a / (2 * r), 1e-6);
        EXPECT_FLOAT_EQ(p.rect.width(), 800);
        EXPECT_NEAR(p.rect.height(), 800 / r, 1e-3);
        EXPECT_EQ(p.rounding, 14);
    }
    {
        SCOPED_TRACE("no stream format: the whole texture at the output aspect, as large as fits");
        // With the stream's shape unknown, no crop can be worked out, even though the fill layout
        // is asked for.
        const PictureRect p = picture_rect(box, true, a, std::nullopt);
        EXPECT_FLOAT_EQ(p.uv0.x, 0);
        EXPECT_FLOAT_EQ(p.uv0.y, 0);
        EXPECT_FLOAT_EQ(p.uv1.x, 1);
        EXPECT_FLOAT_EQ(p.uv1.y, 1);
        EXPECT_FLOAT_EQ(p.rect.width(), 800);
        EXPECT_NEAR(p.rect.height(), 450, 1e-3);
    }
}

TEST(PreviewLayout, ScreensPulseAndMicrophoneNotice) {
    FoundPhone found;
    found.name = "Pixel";
    found.version = 2;
    // The pulse belongs to the states in which the app is waiting for a phone or for a choice. It
    // stops once a connection is being made or exists.
    struct Case {
        const char* what;
        EngineStatus status;
        const char* title;
        bool pulse;
    } cases[] = {
        {"nothing found", EngineStatusBuilder().build(), "Waiting for your phone", true},
        {"phones found", EngineStatusBuilder().found(found).build(), "Choose a phone", true},
        {"connecting", EngineStatusBuilder().found(found).connecting_to("Pixel").build(), "Connecting to Pixel…", false},
        {"live, no frame yet", live("back", std::nullopt, 0), "Starting video…", false},
    };
    for (const auto& c : cases) {
        const WaitingScreen w = waiting_screen(c.status);
        EXPECT_EQ(w.title, c.title) << c.what;
        EXPECT_EQ(w.pulse, c.pulse) << c.what;
    }
    EXPECT_EQ(waiting_screen(EngineStatusBuilder().build()).subtitle,
              "Open Glimmer Frame on your phone. Both devices need to be on the same Wi-Fi.");
    EXPECT_FALSE(video_arrived(live("back", std::nullopt, 0)));
    EXPECT_TRUE(video_arrived(live("back", std::nullopt, 1)));

    // A time before the start is treated as 0, so a clock difference below zero cannot shift the
    // pulse.
    EXPECT_FLOAT_EQ(pulse_opacity(-1s), 0.45f);
    EXPECT_FLOAT_EQ(pulse_opacity(0s), 0.45f);
    // The wave turns at 2.4 radians per second, so it peaks at about 0.65 s and is lowest at about
    // 1.96 s. Opacity rises 0.45 above its start but falls just 0.30 below it, so the two ends are
    // checked separately.
    const double peak = std::numbers::pi / 2 / 2.4, trough = 3 * std::numbers::pi / 2 / 2.4;
    EXPECT_FLOAT_EQ(pulse_opacity(std::chrono::duration<double>(peak)), 0.9f);
    EXPECT_FLOAT_EQ(pulse_opacity(std::chrono::duration<double>(trough)), 0.15f);
    // Half of 255 is 127.5, which is rounded up to 128.
    EXPECT_EQ(pulse_colour(0.5f), (Color32{255, 200, 0, 128}));

    // The permission must match "denied" exactly; a capital or a trailing blank does not count. A
    // phone without audio is not reported as blocked, even when the permission is denied.
    for (const auto& [permission, audio, blocked] : std::initializer_list<std::tuple<const char*, bool, bool>>{
             {"denied", true, true}, {"Denied", true, false}, {"denied ", true, false}, {"denied", false, false}}) {
        EngineStatus s = live("back", std::nullopt);
        s.phone->state->mic_permission = permission;
        if (audio) s.phone->capabilities.audio = AudioCapabilities{};
        EXPECT_EQ(microphone_blocked(s), blocked) << '"' << permission << "\" audio " << audio;
    }
}

TEST(PreviewLayout, LensRow) {
    EngineStatus s = live("back", std::nullopt);
    Camera wide = camera("1", "back");
    wide.name = "Ultra wide";
    wide.features = {"torch"};
    s.phone->capabilities.cameras.push_back(wide);
    // Moving the state to the second camera makes the current index 1. The light is offered
    // because this camera lists "torch"; the first one has no features.
    s.phone->state->camera = "1";
    auto row = lens_row(s);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->names, (std::vector<std::string>{"0", "Ultra wide"}));
    EXPECT_EQ(row->current, 1u);
    EXPECT_TRUE(row->light);
    EXPECT_FALSE(row->microphone);
    // Three chips: 3 × 112 + 8 + names + 24.
    s.phone->capabilities.audio = AudioCapabilities{};
    row = lens_row(s);
    EXPECT_TRUE(row->microphone);
    // The sum is 468, and an exact fit still counts: at 467 the labels are dropped.
    EXPECT_TRUE(lens_labels_fit(336 + 8 + 100 + 24, *row, 100));
    EXPECT_FALSE(lens_labels_fit(336 + 8 + 100 + 23, *row, 100));
    // An error on the computer's side removes the microphone chip although the phone still offers
    // audio.
    s.microphone_error = "could not create the microphone: no pactl";
    EXPECT_FALSE(lens_row(s)->microphone);

    s.phone->state->camera = "9";
    EXPECT_FALSE(lens_row(s).has_value()) << "the state's camera is none of the phone's";
    s.phone->state.reset();
    EXPECT_FALSE(lens_row(s).has_value());
}

TEST(PreviewOverlays, TextsAndThresholds) {
    // The known codec names are matched in lower case. "H264" is not one of them and comes out as
    // it went in.
    EXPECT_EQ(codec_label("hevc"), "HEVC");
    EXPECT_EQ(codec_label("h264"), "H.264");
    EXPECT_EQ(codec_label("H264"), "H264");
    State st;
    st.width = 1920;
    st.height = 1080;
    st.fps = 30;
    st.codec = "h264";
    // The bitrate is shown in whole megabits, so 12.4 becomes 12.
    st.bitrate = 12'400'000;
    EXPECT_EQ(stream_details_text(st), "1920×1080 · 30 fps · H.264 · 12 Mbps");

    const VirtualCameraStatus running{VirtualCameraStatus::Running{"/dev/video10"}};
    const VirtualCameraStatus missing{VirtualCameraStatus::NotLoaded{"gone"}};
    EXPECT_EQ(live_state(running, std::nullopt).text, "LIVE");
    EXPECT_EQ(live_state(running, std::nullopt).dot, palette::error_red);
    EXPECT_EQ(live_state(missing, std::nullopt).text, "PREVIEW ONLY");
    EXPECT_EQ(live_state(missing, std::nullopt).dot, palette::text_muted);
    // Minutes are not carried into hours: 3907.4 seconds read as 65:07, with the fraction left
    // out. A running recording turns the dot red even without a camera, and a negative length
    // reads as 00:00.
    const auto long_run = 1h + 5min + 7s + 400ms;
    EXPECT_EQ(live_state(missing, long_run).text, "PREVIEW ONLY · REC 65:07");
    EXPECT_EQ(live_state(missing, long_run).dot, palette::error_red);
    EXPECT_EQ(live_state(running, -3s).text, "LIVE · REC 00:00");

    const Color32 off{255, 255, 255, 60};
    // Quality goes by the measured value, not by the rounded text: 29.9 reads "30 ms" and is good,
    // while 30 reads the same and is fair. Likewise 80 is still fair and 80.5 is poor, although
    // both read "80 ms".
    struct Case {
        std::optional<double> ms;
        const char* text;
        const char* word;
        std::array<Color32, 3> bars;
    } cases[] = {
        {std::nullopt, "— ms", "not measured yet", {off, off, off}},
        {29.9, "30 ms", "good", {palette::ok_green, palette::ok_green, palette::ok_green}},
        {30, "30 ms", "fair", {palette::warn_amber, palette::warn_amber, off}},
        {80, "80 ms", "fair", {palette::warn_amber, palette::warn_amber, off}},
        {80.5, "80 ms", "poor", {palette::error_red, off, off}},
    };
    for (const auto& c : cases) {
        const LatencyBadge b = latency_badge(c.ms);
        EXPECT_EQ(b.text, c.text) << c.ms.value_or(-1);
        EXPECT_EQ(b.quality, c.word) << c.ms.value_or(-1);
        EXPECT_EQ(b.bars, c.bars) << c.ms.value_or(-1);
    }
}

void give_engine(App& app) {
    // GStreamer may be initialised repeatedly, so each test can call this without knowing whether
    // an earlier one did.
    gst_init(nullptr, nullptr);
    app.engine_handle = assemble_engine_handle(Settings{}, std::string("no microphone"), std::string("none"));
}

TEST(PreviewPanelUi, WaitingScreenSetUpNoticeAndCopy) {
    testing::UiHarness ui;
    App app;
    give_engine(app);  // the strip under the picture reaches the recorder
    EngineStatus status = EngineStatusBuilder()
                              .camera(VirtualCameraStatus{VirtualCameraStatus::NotLoaded{
                                  "/dev/video10 does not exist; the virtual camera isn't loaded"}})
                              .last_error("The phone refused the connection.")
                              .build();
    ui.show([&] { preview_panel(app, status); });
    ui.frame();
    // ImGui knows the size of a window's content once it has been drawn, so positions are compared
    // after a second frame.
    ui.frame();
    EXPECT_NE(ui.probe().find("Waiting for your phone"), nullptr);
    EXPECT_NE(ui.probe().find("Other apps can't see your phone yet"), nullptr);
    EXPECT_NE(ui.probe().find("/dev/video10 does not exist; the virtual camera isn't loaded"), nullptr);
    EXPECT_NE(ui.probe().find("The phone refused the connection."), nullptr);
    // The error sits above the picture's area, the notice above the error.
    EXPECT_LT(ui.widget("Other apps can't see your phone yet").rect.min.y,
              ui.widget("The phone refused the connection.").rect.min.y);
    EXPECT_LT(ui.widget("The phone refused the connection.").rect.max.y, ui.widget("Waiting for your phone").rect.min.y);
    EXPECT_EQ(ui.probe().find("Copied"), nullptr);

    ui.click("Copy");
    ui.frame();
    // The copied state lives in the app and not in the button, and it changes the label on the
    // next frame. That is why "Copy" can no longer be found below.
    EXPECT_TRUE(app.preview_state.command_copied);
    EXPECT_NE(ui.probe().find("Copied"), nullptr);
    EXPECT_EQ(ui.probe().find("Copy"), nullptr);
    // rfind with position 0 tests for a prefix: the command has to begin with "sudo ".
    EXPECT_EQ(std::string(ImGui::GetClipboardText()).rfind("sudo ", 0), 0u);
    EXPECT_NE(std::string(ImGui::GetClipboardText()).find("setup-v4l2loopback.sh"), std::string::npos);

    // Another program on the camera: the busy notice instead, without the command.
    status.camera_status = VirtualCameraStatus{VirtualCameraStatus::InUse{"Held by: obs (1234)"}};
    // The panel reads the status by reference, so this single frame is enough to swap the notices.
    ui.frame();
    EXPECT_NE(ui.probe().find("Another program is using your virtual camera"), nullptr);
    EXPECT_NE(ui.probe().find("Held by: obs (1234)"), nullptr);
    EXPECT_EQ(ui.probe().find("Copied"), nullptr);
}

TEST(PreviewPanelUi, OverlaysOnlyWithThePictureAndTheFitMenu) {
    testing::UiHarness ui;
    App app;
    give_engine(app);  // the strip under the picture reaches the recorder
    // The number 7 is an invented id. It has to be non-zero for the panel to take the texture as
    // present, and 640 x 360 has the 16:9 shape of the output.
    app.preview_texture = TextureHandle{reinterpret_cast<ImTextureID>(7), "video", 640, 360};
    EngineStatus status = live("back", format(1920, 1080), 0);
    ui.show([&] { preview_panel(app, status); });
    ui.frame();
    // The idle picture is in the texture, but no phone frame has arrived yet.
    EXPECT_NE(ui.probe().find("Starting video…"), nullptr);
    EXPECT_TRUE(ui.probe().by_helper("overlay_pill").empty());

    status.phone->frames_decoded = 10;
    status.phone->state->width = 1920;
    status.phone->state->height = 1080;
    status.phone->state->fps = 30;
    status.phone->state->codec = "h264";
    status.phone->state->bitrate = 8'000'000;
    // The badge rounds this to "23 ms", and that text is the label by which the tests find and
    // click it.
    status.phone->round_trip_ms = 23.4;
    ui.frame();
    EXPECT_EQ(ui.probe().find("Starting video…"), nullptr);
    EXPECT_NE(ui.probe().find("1920×1080 · 30 fps · H.264 · 8 Mbps"), nullptr);
    EXPECT_NE(ui.probe().find("PREVIEW ONLY"), nullptr);
    EXPECT_NE(ui.probe().find("23 ms"), nullptr);
    EXPECT_EQ(ui.widget("23 ms").tooltip, "Connection stats: latency 23 ms, good");

    // The chip's label is derived from the status: Auto with a landscape stream from a back camera
    // resolves to the width. Another stream or camera here would change the label to click.
    ui.click("Auto · Fit width");
    ui.frame();
    ASSERT_NE(ui.probe().find("Fit to height"), nullptr) << "the fit menu did not open";
    EXPECT_EQ(ui.widget("Auto: height for portrait and front camera").selected, true);
    // The menu opens above the chip, its right edge over the chip's.
    EXPECT_LT(ui.widget("Fit to height").rect.max.y, ui.widget("Auto · Fit width").rect.min.y - 6);
    EXPECT_LE(ui.widget("Fit to height").rect.max.x, ui.widget("Auto · Fit width").rect.max.x);
    ui.click("Fit to height");
    ui.frame();
    EXPECT_EQ(app.preview_fit, PreviewFit::FitHeight);
    EXPECT_EQ(ui.probe().find("Fit to width"), nullptr) << "the menu stays open after a pick";
    EXPECT_NE(ui.probe().find("Fit height"), nullptr);
    // Filling the height, the picture spans the box's full height and crops nothing of a 16:9 stream.
    const Rect picture = ui.probe().by_helper("preview_picture").at(0)->rect;
    EXPECT_GT(picture.height(), 120);
}

// Draws the panel inside a child of the central area's inner size: 888 x 678
// in a 1280 x 800 window, 568 x 478 at the smallest window, 960 x 600.
void show_panel(testing::UiHarness& ui, App& app, const EngineStatus& status, ImVec2 size) {
    // The app and the status are held by reference so later changes are drawn, and both must
    // outlive the harness's use of this function. The size is copied because the parameter is gone
    // once show_panel returns.
    ui.show([&app, &status, size] {
        ImGui::BeginChild("##central_test", size);
        preview_panel(app, status);
        ImGui::EndChild();
    });
    ui.frame();
    ui.frame();
}

// Streaming 1920 x 1080 from the second of two back cameras, which has a light.
EngineStatus streaming() {
    EngineStatus status = live("back", format(1920, 1080));
    // This reference stays valid while a camera is added below, since the cameras are kept in a
    // separate vector.
    State& st = *status.phone->state;
    st.width = 1920;
    st.height = 1080;
    st.fps = 30;
    st.codec = "h264";
    st.bitrate = 8'000'000;
    status.phone->round_trip_ms = 23.4;
    status.phone->capabilities.cameras[0].name = "Back";
    Camera wide = camera("1", "back");
    wide.name = "Ultra wide";
    wide.features = {"torch"};
    status.phone->capabilities.cameras.push_back(wide);
    st.camera = "1";
    return status;
}

// The streaming panel in a harness, with a picture in the "video" texture.
struct StreamingPanel : ::testing::Test {
    testing::UiHarness ui;
    App app;
    EngineStatus status = streaming();
    StreamingPanel() {
        // The engine must be in place before show() is called, because that already draws two
        // frames.
        give_engine(app);
        app.preview_texture = TextureHandle{reinterpret_cast<ImTextureID>(7), "video", 640, 360};
    }
    void show(ImVec2 size) { show_panel(ui, app, status, size); }
};

TEST_F(StreamingPanel, TheLensRowSpansThePictureBoxAndMeasuresNamesInSemibold) {
    show(ImVec2(888, 678));

    const Rect box = ui.probe().by_helper("preview_picture").at(0)->rect;  // the fit layout: the whole box
    ASSERT_GT(box.min.x, 100) << "the box should be narrower than the panel";
    const Rect lens = ui.widget("lens").rect;
    const Rect light = ui.widget("Light").rect;
    // Within a point: ImGui puts the row's child window on whole points.
    EXPECT_NEAR(lens.min.x, box.min.x, 1);
    EXPECT_NEAR(light.max.x, box.max.x, 1);
    // The row is 48 high and starts 12 below the box, so its middle lies 36 below the box's lower
    // edge.
    for (const Rect& r : {lens, light, ui.widget("Mirror").rect})
        EXPECT_NEAR(r.center().y, box.max.y + 12 + 24, 0.5) << "centred in the row from y1 + 12 to y1 + 60";
    EXPECT_EQ(ui.widget("Light").tooltip, "") << "labels shown: the row has room";

    // A camera name long enough that the labels fit only when the names are
    // measured in the smaller regular face.
    auto needed = [&](Face face, float size, const std::string& name) {
        // Adds up what labelled chips would need: two chips of 112, a gap of 8, each name with 28
        // of padding, and 24 more. There are two chips and not three because this phone reports no
        // audio.
        return 2 * 112 + 8 + (text_size("Back", face, size).x + 28) + (text_size(name, face, size).x + 28) + 24;
    };
    std::string name = "Ultra wide";
    while (needed(Face::Semibold, 14, name) <= box.width()) name += " lens";
    // Guards the test's own premise: the name must be too wide in semibold and still fit in the
    // regular face. If both faces gave the same answer, the check below could not tell which one
    // the panel measures with.
    ASSERT_LE(needed(Face::Regular, 13, name), box.width());
    status.phone->capabilities.cameras[1].name = name;
    ui.frame();
    EXPECT_EQ(ui.widget("Light").tooltip, "Light") << "labels hidden, their text in the tooltips";
    EXPECT_EQ(ui.widget("Mirror").tooltip, "Mirror");
}

TEST_F(StreamingPanel, TheStreamDetailsGiveWayToTheFitChipWhenTheBoxIsNarrow) {
    const std::string details = "1920×1080 · 30 fps · H.264 · 8 Mbps";
    show(ImVec2(888, 678));
    EXPECT_NE(ui.probe().find(details), nullptr) << "whole in a 1280 x 800 window";
    // Kept as the height of a one-line pill, so the shortened one can be shown not to have
    // wrapped.
    const float pill_height = ui.widget(details).rect.height();

    // Long lens names put pressure on the row under the picture at the same time as the narrow box
    // shortens the details.
    status.phone->capabilities.cameras[0].name = "Back Telephoto Camera";
    status.phone->capabilities.cameras[1].name = "Ultra Wide Angle Camera";
    show(ImVec2(568, 478));
    const Rect chip = ui.widget("Auto · Fit width").rect;
    const auto pills = ui.probe().by_helper("overlay_pill");
    // Both pills are used by index below: the stream details come first, the live state second.
    ASSERT_EQ(pills.size(), 2u);
    const ProbedWidget& shortened = *pills[0];
    EXPECT_EQ(shortened.label.rfind("1920×1080", 0), 0u) << shortened.label;
    EXPECT_NE(shortened.label, details);
    // The ellipsis takes three bytes in UTF-8, so the last three bytes are compared and not the
    // last character.
    EXPECT_EQ(shortened.label.substr(shortened.label.size() - 3), "…");
    EXPECT_LT(shortened.rect.max.x, chip.min.x) << "the pill runs under the fit chip";
    EXPECT_EQ(shortened.rect.height(), pill_height);
    EXPECT_EQ(chip.height(), 30);
    const Rect badge = ui.widget("23 ms").rect;
    EXPECT_LT(pills[1]->rect.max.x, badge.min.x) << "the live state and the badge";

    // The lens names stay whole: the row grows past the narrow box, beside
    // the chips; only names too long for the panel give way to the chips.
    const Rect box = ui.probe().by_helper("preview_picture").at(0)->rect;
    Rect lens = ui.widget("lens").rect;
    EXPECT_LE(lens.max.x, ui.widget("Mirror").rect.min.x);
    EXPECT_LT(lens.min.x, box.min.x);
    EXPECT_NE(ui.probe().find("Ultra Wide Angle Camera"), nullptr);
    status.phone->capabilities.cameras[1].name = "Ultra Wide Angle Camera With A Name Longer Than The Panel";
    ui.frame();
    lens = ui.widget("lens").rect;
    EXPECT_LE(lens.max.x, ui.widget("Mirror").rect.min.x);
    EXPECT_EQ(ui.probe().find(status.phone->capabilities.cameras[1].name), nullptr) << "the names are shortened";

    // A portrait output leaves a box narrower than the chip: no details at
    // all, and the live state gives way to the badge in the same way.
    status.settings.width = 360;
    status.settings.height = 640;
    ui.frame();
    ui.frame();
    EXPECT_TRUE(ui.probe().by_helper("overlay_pill").empty());
    EXPECT_NE(ui.probe().find("23 ms"), nullptr);
}

// The top row over boxes from narrower than the smallest window's to wide,
// while a recording runs: the live state never runs under the badge, and
// the recording time stays whole whatever gives way.
TEST_F(StreamingPanel, TheTopRowGivesWayAndTheRecordingTimeStaysWhole) {
    testing::TempDir captures("gf-top-row");
    Settings settings = default_settings();
    // The recording goes into the temporary folder, which is removed with the test.
    settings.captures_dir = captures.path().string();
    ASSERT_TRUE(start_recording(settings, LiveStream{format(1920, 1080), false}, *app.engine_handle.recorder, [] {}).ok());
    status.camera_status = VirtualCameraStatus{VirtualCameraStatus::NotLoaded{"gone"}};

    float width = 0;
    ui.show([&] {
        // The height stays at 120 or more, so for widths up to 213 it is fixed: a width of 60
        // would otherwise give 34. From 240 on, the box has the real 16:9 shape. The width is read
        // by reference, so each pass of the loop redraws with its own value.
        const Rect box{ImVec2(20, 20), ImVec2(20 + width, 20 + std::max(width * 9 / 16, 120.0f))};
        preview_overlays(ImGui::GetWindowDrawList(), box, ResolvedFit::FitWidth, app, status);
    });
    // The badge is as wide as its text and 44 more for the bars and padding, worked out here
    // independently of the drawn widget.
    const float badge_width = text_size("23 ms", Face::Semibold, 13).x + 44;
    for (const float w : {60.0f, 120.0f, 170.0f, 213.0f, 240.0f, 280.0f, 320.0f, 400.0f, 640.0f}) {
        SCOPED_TRACE(w);
        width = w;
        ui.frame();
        const auto pills = ui.probe().by_helper("overlay_pill");
        // The box's top is at 20 and its height at least 120, so a pill that starts above 60 is in
        // the top row. The stream details sit lower and are skipped.
        const ProbedWidget* live = nullptr;
        for (const ProbedWidget* p : pills)
            if (p->rect.min.y < 60) live = p;
        ASSERT_NE(live, nullptr);
        const std::string whole = live_state(status.camera_status, 0s).text;  // "PREVIEW ONLY · REC 00:00"
        // The clock is running, so the last digit is left out of the search. "REC 00:0" has 8
        // characters, so a complete time ends 9 after its start; a label ending earlier or later
        // fails.
        const std::size_t rec = live->label.find("REC 00:0");
        ASSERT_NE(rec, std::string::npos) << live->label;
        EXPECT_EQ(live->label.size(), rec + 9) << "the recording time is cut: " << live->label;
        const ProbedWidget* badge = ui.probe().find("23 ms");
        if (badge) {
            // In narrow boxes the badge may be missing altogether. Where it is drawn, a gap of 8
            // must remain between it and the pill.
            EXPECT_LE(live->rect.max.x + 8, badge->rect.min.x) << live->label << " runs under the badge";
        }
        const float whole_pill = text_size(whole, Face::Semibold, 12).x + 34;
        // Both fit whole if the margins of 12 at either side, the pill, the gap of 8 and the badge
        // stay within the width. At exactly that width nothing has to give way yet.
        if (24 + whole_pill + 8 + badge_width <= w) {
            EXPECT_EQ(live->label, whole);
            ASSERT_NE(badge, nullptr);
            EXPECT_FLOAT_EQ(badge->rect.width(), badge_width);
        } else {
            EXPECT_NE(live->label, whole);
        }
        // A height of 120 at 16:9 gives 213.3, so this is about the narrowest landscape box; below
        // it the badge is allowed to vanish.
        if (w >= 213) {
            ASSERT_NE(badge, nullptr) << "the badge gives way before the smallest window's box";
            EXPECT_LE(live->rect.max.x, 20 + w - 12);
        }
    }
    // The recording ends while its folder still exists, since the temporary folder is removed when
    // the test returns.
    stop_recording(*app.engine_handle.recorder);
}

// Used where the set-up notice must appear, because the notice takes height away from the picture
// and makes the layout tight.
const VirtualCameraStatus kNotLoaded{
    VirtualCameraStatus::NotLoaded{"/dev/video10 does not exist; the virtual camera isn't loaded"}};

// The waiting screens' texts wrap or shorten inside the box: in a 1280 x 800
// window, in the smallest one under the set-up notice, and with a portrait
// output there.
TEST(PreviewPanelUi, TheWaitingTextsStayInsideTheBox) {
    testing::UiHarness ui;
    App app;
    give_engine(app);
    EngineStatus status = EngineStatusBuilder().camera(kNotLoaded).build();
    // Taken from the function that words the screen, so a new wording does not break the
    // comparison below.
    const std::string subtitle = waiting_screen(status).subtitle;
    // The last field marks the panel in which the subtitle must be complete. In the other two it
    // may be shortened, and just its place and height are checked.
    struct Case {
        const char* what;
        ImVec2 panel;
        std::uint32_t width, height;
        bool whole;
    } cases[] = {
        {"1280 x 800", ImVec2(888, 678), 1280, 720, true},
        {"960 x 600", ImVec2(568, 478), 1280, 720, false},
        {"960 x 600, portrait output", ImVec2(568, 478), 720, 1280, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        status.settings.width = c.width;
        status.settings.height = c.height;
        show_panel(ui, app, status, c.panel);
        // While waiting there is no picture to measure, so the box itself is looked up in the
        // probe.
        const Rect box = ui.probe().by_helper("preview_box").at(0)->rect;
        const auto texts = ui.probe().by_helper("waiting_screen");
        ASSERT_EQ(texts.size(), 2u);
        std::string title = texts[0]->label;
        // Wrapping puts line breaks into the label. Turning them back into blanks lets a title on
        // two lines compare equal to the one-line text.
        std::replace(title.begin(), title.end(), '\n', ' ');
        EXPECT_EQ(title, "Waiting for your phone");
        for (const ProbedWidget* t : texts) {
            EXPECT_GE(t->rect.min.x, box.min.x + 4) << t->label;
            EXPECT_LE(t->rect.max.x, box.max.x - 4) << t->label;
            EXPECT_GE(t->rect.min.y, box.min.y + 4) << t->label;
            EXPECT_LE(t->rect.max.y, box.max.y - 4) << t->label;
        }
        if (c.whole) {
            EXPECT_EQ(texts[1]->label, subtitle);
        }
        // Keeps a subtitle squeezed to nothing from passing, since an empty rectangle would meet
        // the limits above.
        EXPECT_GT(texts[1]->rect.height(), 0);
    }
}

// Streaming in the smallest window under the set-up notice: the panel as
// the window gives it, able to scroll.
struct SmallestWindow : StreamingPanel {
    // Recorded anew in every frame, because the child window's place on screen is known just while
    // it is being drawn.
    Rect visible;
    bool to_end = false;
    // The base constructor has already set the engine and the texture, so this one can draw at
    // once. It replaces no earlier drawing function.
    SmallestWindow() {
        status.camera_status = kNotLoaded;
        status.phone->capabilities.cameras[0].name = "Back Camera";
        status.phone->capabilities.cameras[1].name = "Front Camera";
        ui.show([this] {
            ImGui::BeginChild("##central_test", ImVec2(568, 478));
            // The greatest scroll position comes from content measured in an earlier frame, so a
            // test that sets to_end draws twice before it looks.
            if (to_end) ImGui::SetScrollY(ImGui::GetScrollMaxY());
            const ImVec2 at = ImGui::GetWindowPos();
            visible = Rect{at, ImVec2(at.x + 568, at.y + 478)};
            preview_panel(app, status);
            ImGui::EndChild();
        });
        ui.frame();
        ui.frame();
    }
};

TEST_F(SmallestWindow, TheLensNamesStayWhole) {
    const Rect lens = ui.widget("lens").rect;
    for (const char* name : {"Back Camera", "Front Camera"}) {
        const ProbedWidget* segment = ui.probe().find(name);
        ASSERT_NE(segment, nullptr) << name << " is shortened";
        // The helper's name shows that the text found is the lens segment itself and not another
        // widget with the same words.
        EXPECT_EQ(segment->helper, "segment");
    }
    const Rect light = ui.widget("Light").rect, mirror = ui.widget("Mirror").rect;
    // The leftmost of the two chips counts, so the check does not depend on their order.
    EXPECT_LE(lens.max.x, std::min(light.min.x, mirror.min.x)) << "the names run under the chips";
    EXPECT_GE(lens.min.x, visible.min.x);
    EXPECT_LE(std::max(light.max.x, mirror.max.x), visible.max.x);
}

TEST_F(SmallestWindow, TheScenesRowIsWholeOnceScrolledTo) {
    to_end = true;
    ui.frame();
    ui.frame();
    const ImGuiWindow* strip = nullptr;
    // The strip is a child window, and the probe gives no frame for it. ImGui names a child after
    // its parent, a slash, its own name and an id, so the search goes by the middle part.
    for (const ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("/##strip_") != std::string_view::npos) strip = w;
    ASSERT_NE(strip, nullptr);
    auto tiles = ui.probe().by_helper("scene_tile");
    const auto save = ui.probe().by_helper("save_scene_tile");
    // The tile for saving a scene is in the same row and must be whole too, so it joins the list
    // and goes through the same checks.
    tiles.insert(tiles.end(), save.begin(), save.end());
    ASSERT_FALSE(tiles.empty());
    for (const ProbedWidget* t : tiles) {
        // The full height alone would not show clipping, because the probe's rectangle can reach
        // beyond what is visible. The limits below compare it with the panel and with the strip's
        // own frame.
        EXPECT_EQ(t->rect.height(), 56) << t->label;
        EXPECT_GE(t->rect.min.y, visible.min.y) << t->label;
        EXPECT_LE(t->rect.max.y, visible.max.y) << t->label << " cannot be scrolled to";
        EXPECT_LE(t->rect.max.y, strip->Rect().Max.y) << t->label << " is cut by the strip's frame";
    }
}

TEST(PreviewPanelUi, AnEscapeTapBetweenTwoFramesClosesTheHealthPopup) {
    testing::UiHarness ui;
    App app;
    give_engine(app);
    app.preview_texture = TextureHandle{reinterpret_cast<ImTextureID>(7), "video", 640, 360};
    EngineStatus status = live("back", format(1920, 1080));
    // Without a measured round trip the badge would read "— ms", and the click on "23 ms" would
    // find nothing.
    status.phone->round_trip_ms = 23.4;
    ui.show([&] { preview_panel(app, status); });
    ui.frame();
    ui.click("23 ms");
    ui.frame();
    ASSERT_NE(ui.probe().find("CONNECTION HEALTH"), nullptr) << "the health popup did not open";
    // Pressed and released while the window waited for events: the next
    // frame still sees the key go down.
    ui.set_key(ImGuiKey_Escape, true);
    ui.set_key(ImGuiKey_Escape, false);
    // ImGui spreads a press and a release of one key that arrive together over successive frames,
    // so two frames are drawn to take in both.
    ui.frame();
    ui.frame();
    EXPECT_EQ(ui.probe().find("CONNECTION HEALTH"), nullptr) << "the tap was lost";
    // A tap of another key between the same frames leaves the next popup open.
    ui.click("23 ms");
    ui.frame();
    ASSERT_NE(ui.probe().find("CONNECTION HEALTH"), nullptr);
    // The counter-check: it shows that Escape closed the first popup, and not merely any key or
    // the two extra frames.
    ui.set_key(ImGuiKey_Space, true);
    ui.set_key(ImGuiKey_Space, false);
    ui.frame();
    ui.frame();
    EXPECT_NE(ui.probe().find("CONNECTION HEALTH"), nullptr);
}

}  // namespace
}  // namespace glimmerframe
