/*
 * Draws the connection health pop-up: three charts of the last minute above a list of labelled
 * figures. For each chart, chart_points picks one figure out of the app's samples, chart_layout
 * turns the points into screen positions split into unbroken runs, and health_chart paints them
 * and answers hovering through nearest_point. The rows are built as plain text by health_rows and
 * then drawn one at a time. Figures that aren't known show as a dash, and nothing is drawn without
 * a phone.
 */
#include "app/panels/health_popup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/ui_probe.h"
#include "app/widgets.h"

namespace glimmerframe {

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kContentWidth = 292;
constexpr float kChartHeight = 40;
constexpr double kChartSpan = 60.0;  // seconds across the chart
constexpr Color32 kMarkerRing{20, 20, 22};

// A word outside these four levels, an empty one included, gives the dash.
const char* thermal_word(const std::string& thermal) {
    if (thermal == "nominal") return "Normal";
    if (thermal == "fair") return "Warm";
    if (thermal == "serious") return "Hot";
    if (thermal == "critical") return "Too hot";
    return "—";
}

bool loopback(const SocketAddress& address) {
    const auto* sa = address.sockaddr_ptr();
    if (address.is_v4()) return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
    if (address.is_v6()) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return false;
}

// The order decides the wording. Audio switched on without a local microphone status falls past
// the first test and reads "Unavailable", or "Blocked on the phone" if permission is denied.
std::string microphone_text(const PhoneStatus& phone, const std::optional<MicStatus>& mic) {
    if (phone.state && phone.state->audio && mic) return fmt::format("On · {:.0f} ms buffered", mic->buffered_ms);
    if (phone.state && phone.state->mic_permission == "denied") return "Blocked on the phone";
    return mic ? "Off" : "Unavailable";
}

void chart_header(const std::string& title, const std::optional<std::string>& value) {
    RowScope row(Direction::LeftToRight);
    label(title, Face::Regular, 13, palette::text_light);
    // The nested right-to-left row pushes the value to the far end of the title's line.
    RowScope right(Direction::RightToLeft);
    label(value.value_or("—"), Face::Semibold, 13, palette::text_light);
}

void health_chart(const std::string& title, const std::optional<std::string>& value,
                  const std::vector<ChartPoint>& points, const std::string& unit, int decimals) {
    chart_header(title, value);
    const Rect area = place(ImVec2(kContentWidth, kChartHeight));
    const ImGuiID id = id_from_text(title);
    // Registers the chart as an item; IsItemHovered asks about the last item added, which would
    // otherwise be something else.
    ImGui::ItemAdd(ImRect(area.min, area.max), id);
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddLine(ImVec2(area.min.x, area.max.y - 0.5f), ImVec2(area.max.x, area.max.y - 0.5f), col(palette::surface_line));

    // One reading serves both the layout and the tooltip's age, so a point's place and its stated
    // age agree.
    const auto now = Clock::now();
    const ChartLayout layout = chart_layout(points, area, now);
    // No runs means that no point has a value, whether there are no samples yet or just ones
    // without this figure.
    if (layout.runs.empty()) {
        const ImVec2 ts = text_size("Measuring…", Face::Regular, 12);
        const ImVec2 c = area.center();
        paint_text(dl, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), "Measuring…", Face::Regular, 12, palette::text_dim);
        probe_report(ProbedWidget{"health_chart", WidgetKind::Label, "Measuring…", {}, {}, true, area, id, title});
        return;
    }
    for (std::size_t i = 0; i < layout.runs.size(); ++i) {
        const auto& run = layout.runs[i];
        // A line needs two points, so a run of one would be invisible as a polyline.
        if (run.size() == 1) {
            // A lone newest point shows as a dot; older lone points stay small dots too.
            dl->AddCircleFilled(run.front(), i + 1 == layout.runs.size() ? 2.5f : 1.0f, col(palette::accent));
        } else {
            dl->AddPolyline(run.data(), static_cast<int>(run.size()), col(palette::accent), 0, 2.0f);
        }
    }
    paint_text(dl, area.min, "60 s", Face::Regular, 10, palette::text_dim);
    probe_report(ProbedWidget{"health_chart", WidgetKind::Frame, title, static_cast<double>(layout.runs.size()), {},
                              true, area, id, title});

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    if (!hovered || !ImGui::IsMousePosValid(&mouse)) return;
    const auto nearest = nearest_point(layout, mouse.x);
    if (!nearest) return;
    // Safe to dereference: nearest_point skips empty positions. The same index fits `points`,
    // because chart_layout adds one position per point, with or without a value.
    const ImVec2 p = *layout.positions[*nearest];
    dl->AddLine(ImVec2(p.x, area.min.y), ImVec2(p.x, area.max.y), col(palette::text_muted));
    dl->AddCircleFilled(p, 4.0f, col(palette::accent));
    dl->AddCircle(p, 4.0f, col(kMarkerRing), 0, 2.0f);
    const auto& point = points[*nearest];
    // A sample stamped later than `now` counts as 0 s old, not a negative age.
    hover_tooltip(chart_hover_text(*point.value, decimals, unit, std::max(now - point.at, Clock::duration::zero())));
}

void health_row(const HealthRow& row) {
    RowScope line(Direction::LeftToRight);
    label(row.label, Face::Regular, 13, palette::text_muted);
    // Must directly follow the label, since the hover test concerns the last item; after the value
    // is drawn it would no longer mean the label.
    if (!row.tooltip.empty() && ImGui::IsItemHovered()) hover_tooltip(row.tooltip);
    RowScope right(Direction::RightToLeft);
    label(row.value, Face::Semibold, 13, palette::text_light);
}

}  // namespace

std::vector<ChartPoint> chart_points(const std::deque<HealthSample>& samples, HealthFigure figure) {
    std::vector<ChartPoint> out;
    out.reserve(samples.size());
    for (const auto& s : samples) {
        // Only latency can be missing from a sample, so only its chart can have gaps. The other
        // two are wrapped so that the branches share a type.
        std::optional<double> v = figure == HealthFigure::Latency ? s.latency_ms
                                  : figure == HealthFigure::Fps   ? std::optional<double>(s.fps)
                                                                  : std::optional<double>(s.mbps);
        out.push_back({s.at, v});
    }
    return out;
}

double chart_top(const std::vector<ChartPoint>& points) {
    // The tiny start value keeps chart_layout from dividing by zero when all values are 0 or
    // absent.
    double top = 0.000001;
    for (const auto& p : points)
        if (p.value) top = std::max(top, *p.value);
    // Headroom above the peak: a highest value of 100 gives a top of 115.
    return top * 1.15;
}

// Values 5, 7, none, 6 give four positions, the third empty, and two runs, of two points and one.
// The gap stays open instead of being bridged by a line.
ChartLayout chart_layout(const std::vector<ChartPoint>& points, const Rect& area, Clock::time_point now) {
    ChartLayout out;
    const double top = chart_top(points);
    bool in_run = false;
    for (const auto& p : points) {
        if (!p.value) {
            out.positions.push_back(std::nullopt);
            in_run = false;
            continue;
        }
        const double age = std::max(std::chrono::duration<double>(now - p.at).count(), 0.0);
        // The right edge is now. On a chart 292 wide, a point 15 s old sits a quarter of the way
        // back, 73 to the left; anything older than 60 s stays at the left edge.
        const float x = area.max.x - static_cast<float>(std::min(age, kChartSpan) / kChartSpan) * area.width();
        // Screen y grows downwards, so values are taken off the bottom edge. With a height of 40,
        // a peak of 100 under a top of 115 rises about 31 of the usable 36.
        const float y = area.max.y - static_cast<float>(*p.value / top) * (area.height() - 4);
        out.positions.push_back(ImVec2(x, y));
        if (!in_run) out.runs.emplace_back();
        out.runs.back().push_back(ImVec2(x, y));
        in_run = true;
    }
    return out;
}

std::optional<std::size_t> nearest_point(const ChartLayout& layout, float x) {
    std::optional<std::size_t> best;
    float best_distance = 0;
    for (std::size_t i = 0; i < layout.positions.size(); ++i) {
        if (!layout.positions[i]) continue;
        // Only the horizontal distance counts, so the pointer needn't be near the line itself.
        const float d = std::abs(layout.positions[i]->x - x);
        if (!best || d < best_distance) {  // strict: the older point keeps a tie
            best = i;
            best_distance = d;
        }
    }
    return best;
}

std::string chart_hover_text(double value, int decimals, const std::string& unit, Clock::duration age) {
    // `decimals` fills the inner braces as the precision, so the argument order matters. The age
    // is cut to whole seconds: 12.34 with one decimal, "Mbps" and 2.9 s gives "12.3 Mbps · 2 s
    // ago".
    return fmt::format("{:.{}f} {} · {} s ago", value, decimals, unit,
                       std::chrono::duration_cast<std::chrono::seconds>(age).count());
}

// Read from the phone's status, not from the samples, so a number can appear while the chart still
// says "Measuring…".
std::optional<std::string> latency_value_text(const PhoneStatus& phone) {
    if (!phone.round_trip_ms) return std::nullopt;
    return fmt::format("{:.0f} ms", *phone.round_trip_ms);
}

std::optional<std::string> fps_value_text(const std::deque<HealthSample>& samples, const PhoneStatus& phone) {
    if (samples.empty()) return std::nullopt;
    // The target is added only once the phone has sent a state: 29.7 against 30 reads "30 of 30
    // fps", and without a state "30 fps".
    const std::string of = phone.state ? fmt::format(" of {}", phone.state->fps) : std::string();
    return fmt::format("{:.0f}{} fps", samples.back().fps, of);
}

std::optional<std::string> mbps_value_text(const std::deque<HealthSample>& samples, const PhoneStatus& phone) {
    if (samples.empty()) return std::nullopt;
    const std::string of =
        phone.state ? fmt::format(" of {:.0f}", static_cast<double>(phone.state->bitrate) / 1'000'000.0) : std::string();
    return fmt::format("{:.1f}{} Mbps", samples.back().mbps, of);
}

std::vector<HealthRow> health_rows(const PhoneStatus& phone, const std::optional<MicStatus>& mic) {
    std::vector<HealthRow> rows;
    const std::uint64_t r = phone.frames_decoded, s = phone.frames_dropped;
    rows.push_back({"Dropped frames",
                    r + s > 0 ? fmt::format("{} ({:.1f}%)", s, static_cast<double>(s) * 100.0 / static_cast<double>(r + s))
                              : "—",
                    "Frames this computer had to skip while waiting for a clean keyframe. Frames the phone skips on "
                    "a busy network aren't reported by the phone yet."});
    // A loopback address is shown as the cable, any other as Wi-Fi.
    rows.push_back({"Connection", phone.address ? (loopback(*phone.address) ? "USB cable" : "Wi-Fi") : "—", {}});
    if (phone.capabilities.audio) {
        rows.push_back({"Microphone", microphone_text(phone, mic), {}});
        if (mic)
            rows.push_back({"Audio gaps", fmt::format("{}", mic->gaps + mic->dropped_chunks),
                            "Times sound arrived late (a short silence) or in a burst (a short skip), usually from "
                            "busy Wi-Fi."});
    }
    rows.push_back({"Signal strength", "—", "Phones don't share Wi-Fi signal strength with apps."});
    // Tests that a level was reported, not that it is above zero, so an empty battery still reads
    // "0%". The level is a fraction: 0.87 shows as "87%".
    const bool battery = phone.state && phone.state->battery;
    rows.push_back({"Phone battery",
                    battery ? fmt::format("{:.0f}%{}", *phone.state->battery * 100.0,
                                          phone.state->charging ? " (charging)" : "")
                            : "—",
                    {}});
    rows.push_back({"Phone temperature", phone.state ? thermal_word(phone.state->thermal) : "—",
                    "The phone reports how hot it is as a level, not in degrees."});
    return rows;
}

void connection_health_popup(App& app, const EngineStatus& status) {
    if (!status.phone) return;
    const PhoneStatus& phone = *status.phone;
    // An item without height that gives the pop-up at least the charts' width.
    ImGui::Dummy(ImVec2(kContentWidth, 0));
    section_caption("Connection health");
    health_chart("Latency (round trip)", latency_value_text(phone), chart_points(app.health_samples, HealthFigure::Latency),
                 "ms", 0);
    health_chart("Frame rate", fps_value_text(app.health_samples, phone),
                 chart_points(app.health_samples, HealthFigure::Fps), "fps", 0);
    health_chart("Bitrate", mbps_value_text(app.health_samples, phone),
                 chart_points(app.health_samples, HealthFigure::Mbps), "Mbps", 1);
    ImGui::Dummy(ImVec2(0, 2));
    divider();
    ImGui::Dummy(ImVec2(0, 2));
    // The microphone is asked for its status only when the phone offers audio; health_rows leaves
    // out both audio rows otherwise.
    const std::optional<MicStatus> mic =
        phone.capabilities.audio ? microphone_status(handle_microphone(app.engine_handle)) : std::nullopt;
    for (const HealthRow& row : health_rows(phone, mic)) health_row(row);
}

}  // namespace glimmerframe
