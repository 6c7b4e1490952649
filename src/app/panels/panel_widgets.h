// Small drawing helpers the side panel's tabs share: exact vertical gaps
// and a clickable area of the panels' own look.
#pragma once

#include <string_view>

#include <imgui.h>

#include "app/theme.h"

namespace glimmerframe {

// A gap of exactly `points` between the previous item and the next,
// whatever the item spacing.
void vertical_space(float points);

// A rectangle that senses clicks and keyboard activation under `id`.
struct ClickArea {
    bool hovered = false;
    bool held = false;
    bool clicked = false;
};
ClickArea click_area(const Rect& rect, ImGuiID id);

}  // namespace glimmerframe
