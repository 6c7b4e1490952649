// The connection-health popup: charts of the last minute's latency, frame
// rate and bitrate, and the link's figures.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/health_history.h"
#include "app/theme.h"
#include "engine/status.h"
#include "media/audio/pipe_source.h"

namespace glimmerframe {

struct App;

struct ChartPoint {
    std::chrono::steady_clock::time_point at;
    std::optional<double> value;
};

enum class HealthFigure { Latency, Fps, Mbps };
std::vector<ChartPoint> chart_points(const std::deque<HealthSample>& samples, HealthFigure figure);

// The value that sits at 1 / 1.15 of the chart's usable height.
double chart_top(const std::vector<ChartPoint>& points);

// Where each point with a value lies in `area`, and the runs of consecutive
// valued points (a point without a value ends a run).
struct ChartLayout {
    std::vector<std::optional<ImVec2>> positions;  // one per point
    std::vector<std::vector<ImVec2>> runs;
};
ChartLayout chart_layout(const std::vector<ChartPoint>& points, const Rect& area,
                         std::chrono::steady_clock::time_point now);

// The valued point nearest to x; the older one on a tie.
std::optional<std::size_t> nearest_point(const ChartLayout& layout, float x);

// "23 ms · 5 s ago".
std::string chart_hover_text(double value, int decimals, const std::string& unit,
                             std::chrono::steady_clock::duration age);

// The charts' current values; none shows as "—".
std::optional<std::string> latency_value_text(const PhoneStatus& phone);
std::optional<std::string> fps_value_text(const std::deque<HealthSample>& samples, const PhoneStatus& phone);
std::optional<std::string> mbps_value_text(const std::deque<HealthSample>& samples, const PhoneStatus& phone);

struct HealthRow {
    std::string label;
    std::string value;
    std::string tooltip;  // empty: none
    friend bool operator==(const HealthRow&, const HealthRow&) = default;
};
// The figures under the charts; `mic` is none without a virtual microphone.
std::vector<HealthRow> health_rows(const PhoneStatus& phone, const std::optional<MicStatus>& mic);

// The popup's content; nothing without a connected phone.
void connection_health_popup(App& app, const EngineStatus& status);

}  // namespace glimmerframe
