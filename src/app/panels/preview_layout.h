// The preview panel's decisions, free of drawing: the room kept for the lens
// row and the strip, the fit, the picture's box and crop, and which waiting
// screen shows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/theme.h"
#include "engine/status.h"

namespace glimmerframe {

// How the user wants the picture fitted; kept for the window's life only.
enum class PreviewFit : std::uint8_t { Auto = 0, FitWidth = 1, FitHeight = 2 };

enum class ResolvedFit { FitWidth, FitHeight };

// Output width over height; a height of 0 counts as 1.
double output_aspect(const Settings& settings);
// The stream's width over height, turned by its rotation; none without a format.
std::optional<double> stream_aspect(const std::optional<StreamFormat>& format);

// Room kept below the preview for the strip (its height and the gap above it).
float strip_room(float panel_width);
// Room kept for the lens row: only while the phone's state is known.
float lens_room(const EngineStatus& status);

// Auto turns to FitHeight for a front camera or a portrait stream.
ResolvedFit resolve_fit(PreviewFit fit, const EngineStatus& status);

// A live session that has handed at least one frame to the decoder.
bool video_arrived(const EngineStatus& status);

// The box the picture or the waiting screen is drawn in, at the top of the
// panel area (left edge x0, top y0, width W), with the preview height P.
Rect preview_box(ImVec2 origin, float width, float preview_height, double output_aspect, bool fill);

// Where the picture goes in its box and which part of the texture it shows.
struct PictureRect {
    Rect rect;
    ImVec2 uv0{0, 0}, uv1{1, 1};
    float rounding = 14;
};
PictureRect picture_rect(const Rect& box, bool fill, double output_aspect, std::optional<double> stream_aspect);

struct WaitingScreen {
    std::string title;
    std::string subtitle;
    bool pulse = false;  // the searching dot under the texts
};
WaitingScreen waiting_screen(const EngineStatus& status);

// Opacity of the searching dot `since_start` after the window's start
// (negative when that start lies in the future).
float pulse_opacity(std::chrono::duration<double> since_start);
// The accent at that opacity (straight alpha, as ImGui blends).
Color32 pulse_colour(float opacity);

// What the lens row under the picture hands to the lens picker.
struct LensRow {
    std::vector<std::string> names;  // the phone's cameras, in its order
    std::size_t current = 0;         // the camera the phone films with
    bool light = false;              // the current camera has a torch
    bool microphone = false;         // the phone offers sound and the virtual microphone exists
};
// None when the row is not shown: no session, no state, or a state camera
// that is none of the phone's.
std::optional<LensRow> lens_row(const EngineStatus& status);
// Whether the row's chips have room for their labels; `names_width` is the
// sum over the camera names of their semibold 14 text width plus 28.
bool lens_labels_fit(float row_width, const LensRow& row, float names_width);

// The phone offers sound and reports its microphone refused, exactly "denied".
bool microphone_blocked(const EngineStatus& status);

}  // namespace glimmerframe
