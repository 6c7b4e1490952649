// Pop-ups anchored to a control stay inside the window: the placement rule
// as a table, then each drop-down of the whole window drawn headless at the
// smallest window size, every entry reached (scrolled to where needed) and
// clicked.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/app.h"
#include "app/popup_place.h"
#include "engine/engine_state.h"
#include "helpers/engine_status_builder.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::EngineStatusBuilder;

// Compares all four edges exactly, with no tolerance. That works for the placement table because
// its sums come out exact in float, such as 450 - 354 * 0.5 = 273.
bool same(const Rect& a, const Rect& b) {
    return a.min.x == b.min.x && a.min.y == b.min.y && a.max.x == b.max.x && a.max.y == b.max.y;
}

// Spells a rectangle out as its two corners for failure messages, since the assertions here
// compare to a plain bool and would otherwise print only true or false.
std::string text(const Rect& r) { return fmt::format("({}, {})-({}, {})", r.min.x, r.min.y, r.max.x, r.max.y); }

TEST(PopupPlacement, BelowAboveOrInsideScrollingAndShiftedToStayInside) {
    // With the gap of 6, the top button leaves 454 below it and 94 above, the low button 54 and
    // 494, and the middle one 274 on both sides. The heights in the table are chosen against these
    // rooms.
    const Rect window{ImVec2(0, 0), ImVec2(960, 600)};
    const Rect top_button{ImVec2(400, 100), ImVec2(500, 140)};
    const Rect low_button{ImVec2(400, 500), ImVec2(500, 540)};
    const Rect mid_button{ImVec2(400, 280), ImVec2(500, 320)};
    // The pivot is the share of the pop-up's width that lies left of x: 0 puts its left edge on x,
    // 0.5 its centre and 1 its right edge. A width of 250 at x 500 with pivot 1 thus spans 250 to
    // 500.
    auto below = [](Rect control, float x, float pivot) { return PopupAnchor{control, 6, x, pivot, PopupSide::Below}; };
    struct Case {
        const char* what;
        PopupAnchor anchor;
        ImVec2 size;
        // The wanted rectangle already includes the shift back into the window. A control at 640
        // would put the pop-up's bottom at 634, so it is moved up to end at 600.
        Rect want;
        // True only where the height fits on neither side. The pop-up is then cut to the room it
        // gets and widened: 340 becomes 354, centred on 450 from 273 to 627. The middle button's
        // rooms are equal, and the tie goes to the side tried first.
        bool scrolls;
    } cases[] = {
        {"fits below: 6 below, left edges lined up", below(top_button, 400, 0), ImVec2(200, 300),
         {ImVec2(400, 146), ImVec2(600, 446)}, false},
        {"exactly fits below", below(top_button, 400, 0), ImVec2(200, 454),
         {ImVec2(400, 146), ImVec2(600, 600)}, false},
        {"fits only above: its bottom 6 above", below(low_button, 400, 0), ImVec2(200, 300),
         {ImVec2(400, 194), ImVec2(600, 494)}, false},
        {"tried above first and fits there", PopupAnchor{low_button, 6, 500, 1, PopupSide::Above}, ImVec2(250, 100),
         {ImVec2(250, 394), ImVec2(500, 494)}, false},
        {"tried above first, fits only below", PopupAnchor{top_button, 6, 500, 1, PopupSide::Above}, ImVec2(250, 120),
         {ImVec2(250, 146), ImVec2(500, 266)}, false},
        {"fits neither: the roomier side below, as tall as its room, 14 wider for the scroll bar",
         below(mid_button, 450, 0.5f), ImVec2(340, 900), {ImVec2(273, 326), ImVec2(627, 600)}, true},
        {"fits neither: the roomier side above", below(Rect{ImVec2(400, 380), ImVec2(500, 420)}, 400, 0),
         ImVec2(200, 500), {ImVec2(400, 0), ImVec2(614, 374)}, true},
        {"centred, shifted left to stay inside", below(Rect{ImVec2(850, 100), ImVec2(950, 140)}, 900, 0.5f),
         ImVec2(340, 200), {ImVec2(620, 146), ImVec2(960, 346)}, false},
        {"right edges lined up, shifted right to stay inside", below(Rect{ImVec2(20, 100), ImVec2(80, 140)}, 80, 1),
         ImVec2(320, 200), {ImVec2(0, 146), ImVec2(320, 346)}, false},
        {"wider than the window: at its left edge", below(top_button, 400, 0), ImVec2(1000, 100),
         {ImVec2(0, 146), ImVec2(1000, 246)}, false},
        {"a control below the window: above it, inside", below(Rect{ImVec2(400, 640), ImVec2(500, 680)}, 400, 0),
         ImVec2(200, 100), {ImVec2(400, 500), ImVec2(600, 600)}, false},
    };
    for (const auto& c : cases) {
        // The last argument is the scroll bar's width, added only to a pop-up that scrolls. Every
        // case uses the same window and bar, so a row differs only by its anchor and size.
        const PopupSpot spot = place_popup(c.anchor, c.size, window, 14);
        EXPECT_TRUE(same(spot.rect, c.want)) << c.what << ": " << text(spot.rect) << ", want " << text(c.want);
        EXPECT_EQ(spot.scrolls, c.scrolls) << c.what;
    }
}

// Edges that touch count as inside, so a pop-up ending exactly at 600 in a window 600 high passes.
bool inside(const Rect& r, const Rect& area) {
    return r.min.x >= area.min.x && r.min.y >= area.min.y && r.max.x <= area.max.x && r.max.y <= area.max.y;
}

// Fills the whole fingerprint with the seed, so phones made with different seeds have different
// fingerprints as well as names.
FoundPhone unpaired(std::string name, std::uint8_t seed) {
    FoundPhone p;
    p.name = std::move(name);
    p.version = 2;
    Fingerprint f;
    f.bytes.fill(seed);
    p.fingerprint = f;
    return p;
}

// The whole window drawn from a hand-built status, as the update draws it.
struct WholeWindow : ::testing::Test {
    // The draw callback reads app and status through this fixture at every frame, so a test can
    // change either one and see it after the next frame. The harness is declared after both and is
    // therefore destroyed before them.
    App app;
    EngineStatus status;
    std::unique_ptr<testing::UiHarness> ui;
    // The size of the last show(), kept so that window() measures against the display being drawn.
    ImVec2 display;

    WholeWindow() {
        // GStreamer has to be initialised before anything else uses it, so this comes before the
        // engine handle is assembled.
        gst_init(nullptr, nullptr);
        app.engine_handle = assemble_engine_handle(Settings{}, std::string("no microphone"), std::string("none"));
        // The texture id is just the number 7 and refers to no real texture. It gives the window a
        // 640 by 360 picture to lay out.
        app.preview_texture = TextureHandle{reinterpret_cast<ImTextureID>(7), "video", 640, 360};
    }

    void show(ImVec2 size) {
        display = size;
        ui.reset();  // the old harness takes its probe away: before the new one puts its own in
        ui = std::make_unique<testing::UiHarness>(size);
        // The style belongs to the current ImGui context, so it can only be set once the new
        // harness exists. A later show() must set it again.
        install_app_style(ImGui::GetStyle());
        ui->show_windows([this] { draw_window(app, status); });
        // Two frames, because ImGui sizes a window that fits its contents from what the frame
        // before it measured.
        ui->frame();
        ui->frame();
    }

    Rect window() const { return Rect{ImVec2(0, 0), display}; }

    // Where the pop-up's content can be seen: its frame within the window.
    Rect shown_area(std::string_view popup) const {
        // Starts from the whole window and narrows it to the overlap with the pop-up's frame. If
        // no such frame was drawn, the whole window is the answer, so callers that care check
        // separately that the pop-up is open.
        Rect area = window();
        if (const ProbedWidget* frame = ui->probe().find(popup)) {
            area.min = ImVec2(std::max(area.min.x, frame->rect.min.x), std::max(area.min.y, frame->rect.min.y));
            area.max = ImVec2(std::min(area.max.x, frame->rect.max.x), std::min(area.max.y, frame->rect.max.y));
        }
        return area;
    }

    // Turns the wheel over the pop-up until the widget lies wholly in sight.
    bool bring_into_view(std::string_view label, int nth, std::string_view popup) {
        // The widget is looked up again on every turn because each frame moves it. The limit of 60
        // turns ends the loop when scrolling cannot bring it into view, and a widget that is not
        // drawn at all gives false at once.
        for (int i = 0; i < 60; ++i) {
            const ProbedWidget* w = ui->probe().find(label, nth);
            if (!w) return false;
            const Rect area = shown_area(popup);
            if (inside(w->rect, area)) return true;
            // ImGui sends the wheel to the window under the mouse, so the pointer goes to the
            // middle of the visible part first.
            ui->move_to(area.center());
            // A positive wheel step scrolls up, which is right when the widget's top lies above
            // the visible area. In every other case the list scrolls down.
            ui->wheel(w->rect.min.y < area.min.y ? 1.0f : -1.0f);
            ui->frame();
        }
        return false;
    }

    // Which of the widgets with its label this one is.
    int nth_of(const ProbedWidget* w) const {
        // Compares addresses, not contents, so the pointer must come from the current frame's
        // probe list and a copy is never found. The count starts at 0: if a button and then a list
        // entry both read "1080p", the entry is number 1.
        int n = 0;
        for (const ProbedWidget& other : ui->probe().widgets()) {
            if (&other == w) return n;
            if (other.label == w->label) ++n;
        }
        ADD_FAILURE() << "not drawn in the last frame";
        return 0;
    }

    // The press of the last click went to this widget.
    bool took_the_press(const ProbedWidget& w) const { return ImGui::GetCurrentContext()->LastActiveId == w.id; }

    // Looks for the chip by the start of its tooltip, so the caller need not know which label it
    // shows now. The label is returned for the next click.
    std::string fit_chip() const {
        for (const ProbedWidget* w : ui->probe().by_helper("overlay_button"))
            if (w->tooltip.rfind("Preview fit: ", 0) == 0) return w->label;
        ADD_FAILURE() << "no fit chip";
        return {};
    }

    std::optional<Target> engine_target() const {
        // The lambda returns by value, so the caller holds its own copy of the target and no
        // reference into the engine's state.
        return app.engine_handle.state->with([](const EngineState& s) { return s.target; });
    }
};

EngineStatus streaming_with_latency() {
    PhoneStatus phone = testing::streaming_phone();
    phone.hello = testing::greeted_phone("Pixel", SocketAddress::v4({192, 168, 1, 42}, 7310)).hello;
    // Appears on the badge as "23 ms", the label by which the health test finds and clicks it.
    phone.round_trip_ms = 23.4;
    phone.capabilities.audio = AudioCapabilities{};
    // As on a computer without the loopback module: the set-up notice above the picture.
    return EngineStatusBuilder()
        .connected(phone)
        .camera(VirtualCameraStatus{VirtualCameraStatus::NotLoaded{"no module"}})
        .build();
}

TEST_F(WholeWindow, TheHealthPopupStaysInsideTheSmallestWindowAndScrollsToItsLastRow) {
    status = streaming_with_latency();
    show(ImVec2(960, 600));
    // Copied before the click, because the check that the popup leaves its badge uncovered comes
    // after several more frames.
    const Rect badge = ui->widget("23 ms").rect;
    ui->click("23 ms");
    // The extra frames let the popup measure its contents and settle before its place is checked.
    ui->frame();
    ui->frame();
    ASSERT_NE(ui->probe().find("CONNECTION HEALTH"), nullptr) << "the health popup did not open";
    EXPECT_TRUE(inside(ui->widget("CONNECTION HEALTH").rect, window())) << text(ui->widget("CONNECTION HEALTH").rect);
    const auto charts = ui->probe().by_helper("health_chart");
    ASSERT_EQ(charts.size(), 3u);
    for (const ProbedWidget* chart : charts) EXPECT_TRUE(inside(chart->rect, window())) << chart->tooltip;
    const Rect frame = ui->widget("##connection_health").rect;
    // Clear of the badge means wholly below it or wholly above it. Lying beside it at the same
    // height would not pass.
    EXPECT_TRUE(frame.min.y >= badge.max.y || frame.max.y <= badge.min.y) << "the popup covers its badge";
    EXPECT_TRUE(inside(frame, window())) << text(frame);

    // The figures under the charts: scrolled to, and the popup stays open.
    EXPECT_TRUE(bring_into_view("Phone temperature", 0, "##connection_health"));
    EXPECT_NE(ui->probe().find("CONNECTION HEALTH"), nullptr);
}

TEST_F(WholeWindow, EveryOfTwentyPhonesAndConnectByAddressCanBeClickedInThePhonesMenu) {
    EngineStatusBuilder many;
    // The numbers are padded to two digits, so order by name and order found are the same and the
    // Pair button at index i belongs to phone i + 1. Unpadded, "Phone 10" would sort before "Phone
    // 2".
    for (int i = 1; i <= 20; ++i) many.found(unpaired(fmt::format("Phone {:02}", i), static_cast<std::uint8_t>(i)));
    status = many.build();
    for (const ImVec2 size : {ImVec2(1280, 800), ImVec2(960, 600)}) {
        SCOPED_TRACE(size.x);
        show(size);
        // The app outlives the harness, so the address typed in the first round is still there in
        // the second and has to be cleared.
        app.address_text.clear();
        ui->click("Phone: Pair a phone, 20 found");
        ui->frame();
        ui->frame();
        for (int i = 0; i < 20; ++i) {
            const std::string name = fmt::format("Phone {:02}", i + 1);
            ASSERT_TRUE(bring_into_view("Pair", i, "##phones_dropdown")) << name << " cannot be reached";
            // All the buttons read "Pair", so only the index tells them apart. The engine's target
            // then proves that the click reached the right row. The menu is not reopened between
            // clicks, so it has to stay open.
            ui->click("Pair", i);
            EXPECT_EQ(engine_target(), Target::phone(name)) << name;
        }
        ASSERT_TRUE(bring_into_view("Connect by IP address", 0, "##phones_dropdown"));
        ui->click("Connect by IP address");
        ui->frame();
        ASSERT_TRUE(bring_into_view("Connect", 0, "##phones_dropdown")) << "the section did not open in sight";
        app.address_text = "192.168.1.42";
        ui->click("Connect");
        // The typed text has no port, yet the target must carry 7310.
        EXPECT_EQ(engine_target(), Target::address(SocketAddress::v4({192, 168, 1, 42}, 7310)));
        EXPECT_NE(ui->probe().find("PHONES"), nullptr) << "the menu stays open";
        ui->click("Connect by IP address");  // closed again for the next size
    }
}

TEST_F(WholeWindow, TheResolutionListAtTheSmallestWindowReachesEverySize) {
    status = streaming_with_latency();
    Camera& camera = status.phone->capabilities.cameras[0];
    camera.formats.clear();
    // Heights 240 to 2160 in steps of 120 make 17 formats. Multiplying before dividing keeps the
    // widths near 16:9 in whole numbers: 360 gives 640, and 240 gives 426.
    for (std::uint32_t h = 240; h <= 2160; h += 120) camera.formats.push_back(Format{h * 16 / 9, h, {30}});
    show(ImVec2(960, 600));
    // The same label reopens the list in every round, so the test relies on a pick leaving the
    // button's text as the hand-built status has it.
    const std::string closed = ui->probe().by_helper("resolution_combo").at(0)->label;
    for (std::size_t i = 0; i < camera.formats.size(); ++i) {
        SCOPED_TRACE(i);
        ui->click(closed);
        ui->frame();
        ui->frame();
        const auto entries = ui->probe().by_helper("size_entry");
        ASSERT_EQ(entries.size(), camera.formats.size()) << "the resolution list did not open";
        const std::string label = entries[i]->label;
        const int nth = nth_of(entries[i]);  // the button may show the same size
        ASSERT_TRUE(bring_into_view(label, nth, "##resolution_list")) << label << " cannot be reached";
        // A copy, since the click draws further frames and the widget's id is still needed
        // afterwards.
        const ProbedWidget entry = ui->widget(label, nth);
        ui->click(label, nth);
        // The list closing does not show which entry was hit, so the id that took the press is
        // compared too.
        EXPECT_TRUE(took_the_press(entry)) << label;
        ui->frame();
        EXPECT_TRUE(ui->probe().by_helper("size_entry").empty()) << "the list closes after a pick";
    }
}

TEST_F(WholeWindow, TheFitMenuAndTheSizeListAtTheSmallestWindowKeepEveryEntryInside) {
    status = streaming_with_latency();
    show(ImVec2(960, 600));
    struct Fit {
        const char* entry;
        PreviewFit want;
    } fits[] = {{"Fit to width", PreviewFit::FitWidth},
                {"Fit to height", PreviewFit::FitHeight},
                {"Auto: height for portrait and front camera", PreviewFit::Auto}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.entry);
        app.preview_fit = PreviewFit::FitWidth;  // each time from the same chip
        ui->frame();
        ui->click(fit_chip());
        ui->frame();
        for (const char* e : {"Fit to width", "Fit to height", "Auto: height for portrait and front camera"})
            EXPECT_TRUE(inside(ui->widget(e).rect, shown_area("##fit_menu"))) << e;
        ui->click(f.entry);
        EXPECT_EQ(app.preview_fit, f.want);
    }

    app.settings_draft = status.settings;
    app.settings_open = true;
    ui->frame();
    ui->frame();
    struct Size {
        const char* entry;
        std::uint32_t width, height;
    } sizes[] = {{"4K", 3840, 2160}, {"1440p", 2560, 1440}, {"720p", 1280, 720}, {"1080p", 1920, 1080}};
    // Each size differs from the one before it, so a pick that did nothing would leave the
    // previous round's numbers in the draft and fail.
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.entry);
        // The button's label changes with the chosen size, so it is found by its helper in each
        // round.
        ui->click(ui->probe().by_helper("dropdown_button").at(0)->label);
        ui->frame();
        const auto presets = ui->probe().by_helper("size_preset");
        ASSERT_EQ(presets.size(), std::size(sizes)) << "the size list did not open";
        const ProbedWidget* pick = nullptr;
        for (const ProbedWidget* e : presets) {
            EXPECT_TRUE(inside(e->rect, shown_area("##virtual_camera_size_list"))) << e->label;
            if (e->label == s.entry) pick = e;
        }
        ASSERT_NE(pick, nullptr);
        // The button may carry the same text as the entry, so the index from nth_of makes the
        // click land in the list.
        ui->click(s.entry, nth_of(pick));
        EXPECT_EQ(app.settings_draft.width, s.width);
        EXPECT_EQ(app.settings_draft.height, s.height);
    }
}

}  // namespace
}  // namespace glimmerframe
