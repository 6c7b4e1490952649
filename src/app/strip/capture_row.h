// The capture row: Record / Stop with the running time and its pulsing
// dot, "Take snapshot", and the gallery of the newest captures.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/strip/strip.h"

namespace glimmerframe {

struct App;

// "Record", or "Stop  MM:SS" (minutes keep counting past 59).
std::string record_button_label(std::optional<std::chrono::nanoseconds> elapsed);

// The dot's opacity: m without a recording, pulsing 55-100 % of m with one,
// full on each whole second.
float record_dot_alpha(std::optional<std::chrono::nanoseconds> elapsed, bool enabled);

struct TileSize {
    float width = 0;
    float height = 0;
};
TileSize capture_tile_size(float section_width);

// The row's fixed height: the Record button's or a tile's, whichever is
// taller, with or without captures, so that nothing below it moves.
float capture_row_height(float section_width);

// The texture range that crops a picture around its centre to 1.6 : 1.
struct TileCrop {
    float u0 = 0, u1 = 1, v0 = 0, v1 = 1;
};
TileCrop capture_tile_crop(std::uint32_t texture_width, std::uint32_t texture_height);

// Starts a recording of the live session from the window's thread; the
// captures folder is made absolute first.
Status start_recording_from_window(const EngineHandle& engine);

// The Record click: stops a running recording, else starts one and shows why
// it could not.
void record_clicked(App& app);
// The "Take snapshot" click: asks the media pipeline for its next frame.
void snapshot_clicked(StripState& strip, PreviewSlot& preview, StripClock::time_point now);

void capture_row(App& app, bool capture_ready, float section_width);

}  // namespace glimmerframe
