// The keyboard focus ring: the style hides ImGui's own highlight (it has no
// shape of ours), so the update paints this one around the focused widget,
// above every window.
#pragma once

#include <optional>

#include "app/theme.h"

namespace glimmerframe {

// Screen rectangle of the widget with keyboard focus, when it was drawn in
// this frame.
std::optional<Rect> focused_item_rect();

// Paints the ring (grown by 2, radius 12, 2 wide, accent; around a focused
// child area grown by 5, radius 6) when `shown`.
// Call after every window of the frame.
void paint_focus_ring(bool shown);

}  // namespace glimmerframe
