// The connection-health popup: chart points, scale, runs and hover choice,
// the current values and the figures under the charts.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/panels/health_popup.h"
#include "helpers/engine_status_builder.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fixed instant makes the x positions exact; the layout takes it as an argument instead of
// reading the clock.
const Clock::time_point kNow = Clock::time_point() + 1000s;
// The width covers 60 s, so one second is 5 units.
const Rect kArea{ImVec2(100, 50), ImVec2(400, 90)};  // 300 wide, 40 high

// A negative age puts the sample after kNow. The defaults for fps and mbps suit tests that look
// only at latency.
HealthSample sample(Clock::duration age, std::optional<double> latency, double fps = 30, double mbps = 6) {
    return HealthSample{latency, kNow - age, fps, mbps};
}

TEST(HealthCharts, ScalePositionsRunsAndHover) {
    // The tiny floor keeps the scale above zero when there is no value, so positions can be
    // divided by it.
    EXPECT_DOUBLE_EQ(chart_top({}), 0.000001 * 1.15);
    // Missing values are passed over: the largest is 40, and 40 × 1.15 is 46.
    EXPECT_DOUBLE_EQ(chart_top({{kNow, std::nullopt}, {kNow, 20.0}, {kNow, 40.0}}), 46.0);

    {
        SCOPED_TRACE("no value at all: nothing to draw (Measuring…)");
        // Samples without a ping and no samples at all must end the same way, with no runs.
        const std::deque<HealthSample> h{sample(2s, std::nullopt), sample(1s, std::nullopt)};
        EXPECT_TRUE(chart_layout(chart_points(h, HealthFigure::Latency), kArea, kNow).runs.empty());
        EXPECT_TRUE(chart_layout(chart_points({}, HealthFigure::Fps), kArea, kNow).runs.empty());
    }
    {
        SCOPED_TRACE("one point: a run of one at the right edge, the largest value at 1/1.15 of the usable height");
        const std::deque<HealthSample> h{sample(0s, 20)};
        const ChartLayout l = chart_layout(chart_points(h, HealthFigure::Latency), kArea, kNow);
        ASSERT_EQ(l.runs.size(), 1u);
        ASSERT_EQ(l.runs[0].size(), 1u);
        EXPECT_FLOAT_EQ(l.runs[0][0].x, 400);
        // The top of the scale is 20 × 1.15 = 23, so the point sits at 20/23 of the 36 usable
        // units: 90 - 31.3 is about 58.7.
        EXPECT_NEAR(l.runs[0][0].y, 90 - 36 / 1.15, 1e-3);
    }
    {
        SCOPED_TRACE("many points: ages place them, older than 60 s at the left edge, future at the right");
        // At 5 units a second, 30 s is 400 - 150 = 250. The 90 s sample would land at -50 and the
        // future one at 425, so both are held to the area's edges.
        const std::deque<HealthSample> h{sample(90s, 10), sample(30s, 10), sample(-5s, 10)};
        const ChartLayout l = chart_layout(chart_points(h, HealthFigure::Latency), kArea, kNow);
        ASSERT_EQ(l.runs.size(), 1u);
        ASSERT_EQ(l.runs[0].size(), 3u);
        EXPECT_FLOAT_EQ(l.runs[0][0].x, 100);
        EXPECT_FLOAT_EQ(l.runs[0][1].x, 250);
        EXPECT_FLOAT_EQ(l.runs[0][2].x, 400);
    }
    {
        SCOPED_TRACE("pings missing at first and in the middle split the latency line; fps stays whole");
        const std::deque<HealthSample> h{sample(5s, std::nullopt), sample(4s, std::nullopt), sample(3s, 20),
                                         sample(2s, 25), sample(1s, std::nullopt), sample(0s, 22)};
        const ChartLayout l = chart_layout(chart_points(h, HealthFigure::Latency), kArea, kNow);
        ASSERT_EQ(l.runs.size(), 2u);
        EXPECT_EQ(l.runs[0].size(), 2u);
        EXPECT_EQ(l.runs[1].size(), 1u);
        // Positions keep one entry per sample, empty where the value is missing, so an index from
        // nearest_point is also an index into the samples.
        EXPECT_FALSE(l.positions[0].has_value());
        EXPECT_EQ(chart_layout(chart_points(h, HealthFigure::Fps), kArea, kNow).runs.size(), 1u);
        // The pointer exactly halfway between the samples 3 s and 2 s old marks the older one.
        const float half = (l.positions[2]->x + l.positions[3]->x) / 2;
        // The two samples lie at x 385 and 390, so the middle is 387.5 and a tie goes to the lower
        // index.
        EXPECT_EQ(nearest_point(l, half), 2u);
        EXPECT_EQ(nearest_point(l, half + 0.5f), 3u);
        // Left of everything, the answer is the first sample with a value, 2, not the empty 0.
        EXPECT_EQ(nearest_point(l, 0), 2u);
        EXPECT_EQ(nearest_point(l, 1000), 5u);
        EXPECT_EQ(nearest_point(ChartLayout{}, 10), std::nullopt);
    }
    // The age is cut to whole seconds, 5.9 to 5, while the value is rounded to the given number of
    // decimals.
    EXPECT_EQ(chart_hover_text(23.4, 0, "ms", 5900ms), "23 ms · 5 s ago");
    EXPECT_EQ(chart_hover_text(11.84, 1, "Mbps", 12s), "11.8 Mbps · 12 s ago");
}

TEST(HealthFigures, ValuesAndRows) {
    PhoneStatus phone = testing::greeted_phone("Pixel", SocketAddress::v4({192, 168, 1, 42}, 7310));
    EXPECT_EQ(latency_value_text(phone), std::nullopt);
    EXPECT_EQ(fps_value_text({}, phone), std::nullopt);
    // The two samples differ in every figure, so the texts show that the newest one, at the back,
    // is used.
    const std::deque<HealthSample> h{sample(1s, 20, 25, 9), sample(0s, 23, 29.2, 11.84)};
    EXPECT_EQ(fps_value_text(h, phone), "29 fps");
    EXPECT_EQ(mbps_value_text(h, phone), "11.8 Mbps");
    phone.round_trip_ms = 23.4;
    // Once the phone reports a state, its own settings become the "of" part; 12'000'000 bits per
    // second reads as 12 Mbps.
    phone.state = State{};
    phone.state->fps = 30;
    phone.state->bitrate = 12'000'000;
    EXPECT_EQ(latency_value_text(phone), "23 ms");
    EXPECT_EQ(fps_value_text(h, phone), "29 of 30 fps");
    EXPECT_EQ(mbps_value_text(h, phone), "11.8 of 12 Mbps");

    // Gives nullopt when the row is absent, which the checks keep apart from a row that is present
    // but shows "—".
    auto value_of = [](const std::vector<HealthRow>& rows, const std::string& label) -> std::optional<std::string> {
        for (const auto& r : rows)
            if (r.label == label) return r.value;
        return std::nullopt;
    };
    PhoneStatus bare = testing::greeted_phone("Pixel", SocketAddress::v4({192, 168, 1, 42}, 7310));
    bare.address.reset();
    // A microphone status is passed on purpose: its rows must still be left out, because the phone
    // offers no audio.
    auto rows = health_rows(bare, MicStatus{});
    EXPECT_EQ(value_of(rows, "Dropped frames"), "—");
    EXPECT_EQ(value_of(rows, "Connection"), "—");
    EXPECT_EQ(value_of(rows, "Microphone"), std::nullopt) << "no audio offered";
    EXPECT_EQ(value_of(rows, "Audio gaps"), std::nullopt);
    EXPECT_EQ(value_of(rows, "Signal strength"), "—");
    EXPECT_EQ(value_of(rows, "Phone battery"), "—");
    EXPECT_EQ(value_of(rows, "Phone temperature"), "—");

    PhoneStatus p = phone;
    p.frames_decoded = 3000;
    p.frames_dropped = 12;
    p.state->battery = 0.8;
    p.state->charging = true;
    p.state->thermal = "fair";
    rows = health_rows(p, std::nullopt);
    // 12 dropped against 3000 decoded comes to 0.4%.
    EXPECT_EQ(value_of(rows, "Dropped frames"), "12 (0.4%)");
    EXPECT_EQ(value_of(rows, "Connection"), "Wi-Fi");
    EXPECT_EQ(value_of(rows, "Phone battery"), "80% (charging)");
    EXPECT_EQ(value_of(rows, "Phone temperature"), "Warm");
    // A thermal word outside the known ones shows a dash, not the raw text.
    p.state->thermal = "scorching";
    EXPECT_EQ(value_of(health_rows(p, std::nullopt), "Phone temperature"), "—");

    for (const auto& [address, want] : std::initializer_list<std::pair<SocketAddress, const char*>>{
             {SocketAddress::v4({127, 0, 0, 1}, 7310), "USB cable"},
             {SocketAddress::v4({127, 9, 8, 7}, 7310), "USB cable"},
             {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7310), "USB cable"},
             {SocketAddress::v4({192, 168, 1, 42}, 7310), "Wi-Fi"},
             {SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7310, 2), "Wi-Fi"}}) {
        p.address = address;
        EXPECT_EQ(value_of(health_rows(p, std::nullopt), "Connection"), want) << address.to_string();
    }

    // The microphone rows, only when the phone offers sound.
    p.capabilities.audio = AudioCapabilities{};
    MicStatus mic;
    // Audio gaps adds both counters, 2 + 3 = 5.
    mic.gaps = 2;
    mic.dropped_chunks = 3;
    mic.buffered_ms = 40.4f;
    // A denied permission is checked ahead of the audio switch, so it reads as blocked with audio
    // on or off. "Unavailable" is left for audio that is on and granted but has no microphone
    // status.
    struct Case {
        bool audio_on;
        const char* permission;
        bool mic_exists;
        const char* want;
    } cases[] = {
        {true, "granted", true, "On · 40 ms buffered"},
        {true, "denied", false, "Blocked on the phone"},
        {false, "denied", true, "Blocked on the phone"},
        {false, "granted", true, "Off"},
        {true, "granted", false, "Unavailable"},
    };
    for (const auto& c : cases) {
        p.state->audio = c.audio_on;
        p.state->mic_permission = c.permission;
        rows = health_rows(p, c.mic_exists ? std::optional<MicStatus>(mic) : std::nullopt);
        EXPECT_EQ(value_of(rows, "Microphone"), c.want) << c.want;
        // This row depends only on a status being there, so it stays at 5 even while the
        // microphone is blocked or off.
        EXPECT_EQ(value_of(rows, "Audio gaps"), c.mic_exists ? std::optional<std::string>("5") : std::nullopt);
    }
}

TEST(HealthPopupUi, EmptyWithoutAPhoneAndMeasuringFirst) {
    testing::UiHarness ui;
    App app;
    EngineStatus status = testing::EngineStatusBuilder().build();
    // The lambda captures app and status by reference, so changes made to them between frames show
    // up in the next one.
    ui.show([&] { connection_health_popup(app, status); });
    ui.frame();
    EXPECT_TRUE(ui.probe().widgets().empty());

    status.phone = testing::greeted_phone("Pixel", SocketAddress::v4({127, 0, 0, 1}, 7310));
    ui.frame();
    EXPECT_NE(ui.probe().find("CONNECTION HEALTH"), nullptr);
    EXPECT_EQ(ui.probe().by_helper("health_chart").size(), 3u);
    // The phone is connected but app.health_samples is still empty, so all three charts wait.
    for (const auto* w : ui.probe().by_helper("health_chart")) EXPECT_EQ(w->label, "Measuring…") << w->tooltip;
    EXPECT_NE(ui.probe().find("USB cable"), nullptr);

    const auto now = Clock::now();
    // Both pings are missing while rate and bitrate have values: each chart must decide for itself
    // whether it has something to draw.
    app.health_samples = {HealthSample{std::nullopt, now - 1s, 30, 6}, HealthSample{std::nullopt, now, 29, 5.5}};
    ui.frame();
    const auto charts = ui.probe().by_helper("health_chart");
    // An ASSERT, because the lines below index the vector.
    ASSERT_EQ(charts.size(), 3u);
    EXPECT_EQ(charts[0]->label, "Measuring…") << "no ping answered yet";
    EXPECT_EQ(charts[1]->label, "Frame rate");
    EXPECT_EQ(charts[2]->label, "Bitrate");
    // No "of" part here, since this phone has not reported a state.
    EXPECT_NE(ui.probe().find("29 fps"), nullptr);
    EXPECT_NE(ui.probe().find("5.5 Mbps"), nullptr);
}

}  // namespace
}  // namespace glimmerframe
