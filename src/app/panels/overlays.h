// What the preview shows over the live picture: the stream details, the live
// state with the recording time, the fit chip with its menu and the
// connection-quality badge that opens the health popup.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "app/panels/preview_layout.h"
#include "app/theme.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

// "H.264" for exactly "h264", else the codec with ASCII letters upper-cased.
std::string codec_label(const std::string& codec);
// "1920×1080 · 30 fps · H.264 · 12 Mbps".
std::string stream_details_text(const State& state);

struct LiveState {
    std::string text;
    Color32 dot;
    std::string word;       // "LIVE" or "PREVIEW ONLY"
    std::string recording;  // "REC 01:05" while a recording runs, else empty
};
// `recording_for`: how long the running recording has run, if one runs.
LiveState live_state(const VirtualCameraStatus& camera, std::optional<std::chrono::steady_clock::duration> recording_for);

// "Fit width" or "Fit height", after "Auto · " while the choice is Auto.
std::string fit_chip_text(PreviewFit chosen, ResolvedFit resolved);

struct LatencyBadge {
    std::string text;     // "23 ms" or "— ms"
    std::string quality;  // "good", "fair", "poor", "not measured yet"
    std::array<Color32, 3> bars;
};
LatencyBadge latency_badge(std::optional<double> latency_ms);

// The overlays over the picture's box, for the panel's window.
void preview_overlays(ImDrawList* painter, const Rect& box, ResolvedFit fit, App& app, const EngineStatus& status);

// The fit menu's entries; writes `fit` when one is picked.
void preview_fit_menu(PreviewFit& fit);

}  // namespace glimmerframe
