// The camera controls' decisions as tables: what each control shows and the
// partial request it builds from the phone's capabilities and state.
#include "app/panels/camera_requests.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace glimmerframe {
namespace {

// The fixed id "0" is the one state_at also uses, so a camera and a state built here match unless
// a test overwrites the id.
Camera camera_with(std::vector<Format> formats) {
    Camera c;
    c.id = "0";
    c.name = "Back";
    c.formats = std::move(formats);
    return c;
}

// Fields not set here keep State's defaults. The switch tests rely on this: stabilization and
// mirror start off there without being mentioned.
State state_at(std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
    State s;
    s.camera = "0";
    s.width = w;
    s.height = h;
    s.fps = fps;
    s.codec = "h264";
    return s;
}

// Every field but these three stays unset, so comparing a whole request with this one also proves
// that nothing else is sent. A nullopt fps demands a request without a rate.
CameraRequest only_size(std::uint32_t w, std::uint32_t h, std::optional<std::uint32_t> fps) {
    CameraRequest r;
    r.width = w;
    r.height = h;
    r.fps = fps;
    return r;
}

TEST(QualityPresets, DetailAvailabilitySelectionAndRequest) {
    // The 4K entry lists only 30, so a preset needs its size and its rate in the same format. The
    // second camera has both rates but neither preset size.
    const Camera both = camera_with({{1920, 1080, {30, 60}}, {3840, 2160, {30}}});
    const Camera only_720 = camera_with({{1280, 720, {30, 60}}});
    struct Case {
        std::size_t preset;
        const char* detail;
        bool available_both, available_720;
    } cases[] = {
        {0, "1080p · 30", true, false},
        {1, "1080p · 60", true, false},
        {2, "4K · 60", false, false},  // 4K is listed, but not at 60
    };
    for (const auto& c : cases) {
        const QualityPreset& p = kQualityPresets[c.preset];
        SCOPED_TRACE(std::string(p.name));
        EXPECT_EQ(preset_detail(p), c.detail);
        EXPECT_EQ(preset_available(both, p), c.available_both);
        EXPECT_EQ(preset_available(only_720, p), c.available_720);
    }
    // 1920 × 1080 at 60: Balanced only, Fast's fps differs.
    const State s = state_at(1920, 1080, 60);
    EXPECT_FALSE(preset_selected(s, kQualityPresets[0]));
    EXPECT_TRUE(preset_selected(s, kQualityPresets[1]));
    EXPECT_FALSE(preset_selected(s, kQualityPresets[2]));
    // The request is built from the preset alone, without looking at the state, and carries width,
    // height and rate together.
    EXPECT_EQ(preset_request(kQualityPresets[1]), only_size(1920, 1080, 60));
}

TEST(Resolution, LabelsAndTheRateClosestToTheStates) {
    EXPECT_EQ(size_label(640, 480), "640 × 480 (VGA)");
    EXPECT_EQ(size_label(1280, 720), "1280 × 720 (720p)");
    EXPECT_EQ(size_label(1920, 1080), "1920 × 1080 (1080p)");
    EXPECT_EQ(size_label(3840, 2160), "3840 × 2160 (4K)");
    // The short name needs the exact width and height, so the same numbers turned to portrait get
    // none.
    EXPECT_EQ(size_label(1080, 1920), "1080 × 1920");

    // An empty want means that choosing the entry must send no request at all.
    struct Case {
        const char* name;
        Format entry;
        State state;
        std::optional<CameraRequest> want;
    } cases[] = {
        {"720p at fps 45: 30 and 60 are as far, the earlier wins", {1280, 720, {24, 30, 60}},
         state_at(1920, 1080, 45), only_size(1280, 720, 30)},
        {"the closest rate", {1280, 720, {24, 30, 60}}, state_at(1920, 1080, 50), only_size(1280, 720, 60)},
        {"a rate below all listed", {1280, 720, {24, 30}}, state_at(1920, 1080, 0), only_size(1280, 720, 24)},
        {"no rates listed: width and height only", {1280, 720, {}}, state_at(1920, 1080, 30),
         only_size(1280, 720, std::nullopt)},
        {"the selected entry sends nothing", {1920, 1080, {30}}, state_at(1920, 1080, 60), std::nullopt},
    };
    // At fps 50 the distances to 24, 30 and 60 are 26, 20 and 10, so 60 wins. At fps 0 they are 24
    // and 30; a bare unsigned 0 - 24 would wrap to 4294967272 and 0 - 30 to 4294967266, wrongly
    // favouring 30. The last case shows that an entry counts as selected by size alone: its only
    // rate is 30 while the state runs at 60.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(size_request(c.entry, c.state), c.want);
    }
    // The frame-rate selector lists the state's size only when the camera lists it.
    const Camera cam = camera_with({{1280, 720, {30, 60}}, {1920, 1080, {30}}});
    EXPECT_EQ(frame_rates_of_state_size(cam, state_at(1280, 720, 30)), (std::vector<std::uint32_t>{30, 60}));
    EXPECT_TRUE(frame_rates_of_state_size(cam, state_at(640, 480, 30)).empty());
    EXPECT_EQ(fps_request(30, state_at(1280, 720, 30)), std::nullopt);
    // 60 differs from the state's 30, so there is a request to look into; for 30 the optional is
    // empty.
    EXPECT_EQ(fps_request(60, state_at(1280, 720, 30))->fps, 60u);
}

TEST(Codec, LabelsAndTheFallbackList) {
    EXPECT_EQ(codec_label("h264"), "H.264");
    EXPECT_EQ(codec_label("hevc"), "HEVC");
    EXPECT_EQ(codec_label("av1"), "AV1");
    Capabilities none;
    EXPECT_EQ(offered_codecs(none), (std::vector<std::string>{"h264", "hevc"}));
    Capabilities one;
    one.codecs = {"hevc"};
    // A list from the phone replaces the fallback instead of adding to it, so h264 is not offered
    // here.
    EXPECT_EQ(offered_codecs(one), (std::vector<std::string>{"hevc"}));
    const State s = state_at(1280, 720, 30);
    EXPECT_EQ(codec_request("h264", s), std::nullopt);
    CameraRequest want;
    want.codec = "hevc";  // the raw text, not the label
    EXPECT_EQ(codec_request("hevc", s), want);
}

TEST(Bitrate, RangeTextAndBitsPerSecond) {
    Capabilities caps;
    // Without a range from the phone, the slider falls back to 2 to 60 Mbps.
    EXPECT_EQ(bitrate_range_mbps(caps).min, 2);
    EXPECT_EQ(bitrate_range_mbps(caps).max, 60);
    // Capabilities give bits per second and the slider works in Mbps: 500000 / 1000000 is 0.5, so
    // the minimum must not be rounded to a whole number.
    caps.bitrate = Range<std::uint64_t>{500000, 20000000};
    EXPECT_EQ(bitrate_range_mbps(caps).min, 0.5);
    EXPECT_EQ(bitrate_range_mbps(caps).max, 20);
    EXPECT_EQ(bitrate_text(8), "8 Mbps");
    EXPECT_EQ(bitrate_text(7.5), "7.5 Mbps");

    // Converting a negative, NaN or too large double to an unsigned integer is undefined in C++,
    // so those inputs need fixed results: 0 for the first two, the largest value for the third.
    // 1e14 Mbps would be 1e20 bits, above the 64-bit limit of about 1.8e19. The tiny value gives
    // 1.5 bits, cut to 1.
    struct Case {
        double mbps;
        std::uint64_t bits;
    } cases[] = {
        {12, 12000000},
        {7.5, 7500000},
        {0.0000015, 1},  // truncated
        {-3, 0},
        {std::nan(""), 0},
        {1e14, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        CameraRequest want;
        want.bitrate = c.bits;
        EXPECT_EQ(bitrate_request(c.mbps), want) << c.mbps;
    }
}

TEST(Zoom, ShownValueTextAndRequest) {
    State s = state_at(1280, 720, 30);
    s.zoom = 0.5;
    EXPECT_EQ(shown_zoom(s, {1.0, 8.0}), 1.0);  // below the range: its minimum
    s.zoom = 2.5;
    EXPECT_EQ(shown_zoom(s, {1.0, 8.0}), 2.5);
    // A NaN bound must neither replace the state's zoom nor spread into the result; 2.5 comes
    // through unchanged.
    EXPECT_EQ(shown_zoom(s, {std::nan(""), 8.0}), 2.5);
    EXPECT_EQ(zoom_text(1.0), "1.0×");
    EXPECT_EQ(zoom_text(2.45), "2.5×");
    EXPECT_EQ(zoom_request(2.5).zoom, 2.5);
    EXPECT_EQ(zoom_request(2.5), (CameraRequest{.zoom = 2.5}));
}

TEST(Switches, EachSendsTheOppositeOfTheStateAndNothingElse) {
    State s = state_at(1280, 720, 30);
    // Torch and audio start on, the other two off, so the four requests cover both directions of
    // switching.
    s.torch = true;
    s.audio = true;
    EXPECT_EQ(stabilization_request(s), (CameraRequest{.stabilization = true}));
    EXPECT_EQ(torch_request(s), (CameraRequest{.torch = false}));
    EXPECT_EQ(mirror_request(s), (CameraRequest{.mirror = true}));
    EXPECT_EQ(mic_request(s), (CameraRequest{.audio = false}));
    s.mic_permission = "denied";
    // With the permission denied, the microphone switch has nothing to send, whichever way audio
    // stands.
    EXPECT_EQ(mic_request(s), std::nullopt);
    s.mic_permission = "Denied";  // compared exactly
    EXPECT_TRUE(mic_request(s).has_value());

    // The state's camera is "0", so only a camera with another id produces a request.
    Camera front = camera_with({});
    front.id = "1";
    EXPECT_EQ(lens_request(front, s), (CameraRequest{.camera = std::string("1")}));
    EXPECT_EQ(lens_request(camera_with({}), s), std::nullopt);
}

TEST(CurrentCamera, TheFirstEntryWithTheStatesId) {
    Capabilities caps;
    caps.cameras = {camera_with({}), camera_with({{1, 1, {}}})};
    // The second camera keeps the id "0", so a lookup that took the first entry, or went by
    // position, would fail.
    caps.cameras[0].id = "2";
    State s = state_at(1, 1, 1);
    // The addresses are compared: the result points into caps.cameras, not at a copy, and so lasts
    // only as long as that vector is left alone.
    EXPECT_EQ(current_camera(caps, s), &caps.cameras[1]);
    s.camera = "9";
    EXPECT_EQ(current_camera(caps, s), nullptr);
}

TEST(HeldSlider, HoldsWhileDraggedAndSendsOnceAtTheEnd) {
    using Clock = std::chrono::steady_clock;
    // A session is told apart by its time point. The steps below go from second back to first, so
    // any difference means another session, not just a later time.
    const Clock::time_point first = Clock::now(), second = first + std::chrono::seconds(5);
    // One frame of the slider: the first five fields go in, the last two are what must come out.
    struct Step {
        Clock::time_point session;
        double value;
        bool dragging, changed, stopped;
        std::optional<double> held, send;
    };
    const std::vector<Step> drag = {
        {first, 1.5, true, true, false, 1.5, std::nullopt},
        {first, 2.5, true, true, false, 2.5, std::nullopt},
        {first, 2.5, true, false, false, 2.5, std::nullopt},
        {first, 2.5, false, false, true, std::nullopt, 2.5},     // released
        {first, 2.5, false, false, false, std::nullopt, std::nullopt},
        {first, 2.6, false, true, false, std::nullopt, 2.6},     // an arrow key
        {first, 3.0, true, true, false, 3.0, std::nullopt},
        {first, 3.0, false, false, false, std::nullopt, 3.0},    // the end went unseen (tab switched)
        {first, 3.0, false, false, false, std::nullopt, std::nullopt},
        // Held when the session ended: the next session gets nothing.
        {first, 4.0, true, true, false, 4.0, std::nullopt},
        {second, 2.0, false, false, false, std::nullopt, std::nullopt},
        {second, 2.0, false, false, false, std::nullopt, std::nullopt},
        // Released on the first frame of the next session: nothing either.
        {second, 5.0, true, true, false, 5.0, std::nullopt},
        {first, 5.0, false, false, true, std::nullopt, std::nullopt},
        // A drag that goes on into the next session holds for that one.
        {first, 6.0, true, true, false, 6.0, std::nullopt},
        {second, 6.5, true, true, false, 6.5, std::nullopt},
        {second, 6.5, false, false, true, std::nullopt, 6.5},
    };
    // The steps form one sequence: each starts from what the previous one left held, so moving or
    // removing a row changes what later rows test.
    std::optional<HeldValue> held;
    for (std::size_t i = 0; i < drag.size(); ++i) {
        const Step& s = drag[i];
        const HeldSliderStep next = held_slider_step(held, s.session, s.value, s.dragging, s.changed, s.stopped);
        EXPECT_EQ(next.held ? std::optional(next.held->value) : std::nullopt, s.held) << "step " << i;
        // The held value must carry the current frame's session. When a drag at 6.0 in first
        // continues at 6.5 in second, it is marked with second, which is why its release is sent.
        if (next.held) {
            EXPECT_EQ(next.held->session, s.session) << "step " << i;
        }
        EXPECT_EQ(next.send, s.send) << "step " << i;
        held = next.held;
    }
}

}  // namespace
}  // namespace glimmerframe
