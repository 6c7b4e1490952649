// The window's icons, drawn as vector shapes on a 24-unit grid.
#pragma once

#include <cstdint>

#include <imgui.h>

#include "app/theme.h"

namespace glimmerframe {

enum class Icon : std::uint8_t {
    Gear = 0,
    ChevronDown = 1,
    Mirror = 2,
    Bolt = 3,
    Dot = 4,
    Photo = 5,
    Play = 6,
    Plus = 7,
    Mic = 8,
    MicOff = 9,
};
inline constexpr int kIconCount = 10;

// Draws `icon` into `rect` scaled by its width (the height is not used),
// anchored at its top-left corner.
void paint_icon(ImDrawList* painter, const Rect& rect, Icon icon, Color32 colour);

// Stroke width for a rectangle of this width: max(1.8 × width / 24, 1.2).
float icon_stroke_width(float rect_width);

}  // namespace glimmerframe
