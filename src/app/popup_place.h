// Where a pop-up anchored to a control goes, so that it stays inside the
// window: the one rule of the drop-downs, the health popup and the tile menus.
#pragma once

#include <imgui.h>

#include "app/theme.h"

struct ImGuiWindow;

namespace glimmerframe {

enum class PopupSide { Below, Above };

struct PopupAnchor {
    Rect control;
    float gap = 4;                        // between the control and the pop-up
    float x = 0;                          // the pop-up's point `pivot_x` of its width sits at x
    float pivot_x = 0;                    // 0: its left edge, 0.5: its centre, 1: its right edge
    PopupSide side = PopupSide::Below;    // the side tried first
};

struct PopupSpot {
    Rect rect;
    bool scrolls = false;  // shorter than its content: the content scrolls
};

// On the anchor's side where `size` fits in `bounds`, else on the other side;
// shifted sideways to stay inside. Where neither side holds it, it takes the
// roomier side, as tall as that room, and scrolls; a scrolling pop-up is
// `scrollbar` wider so that its content keeps its width.
PopupSpot place_popup(const PopupAnchor& anchor, ImVec2 size, const Rect& bounds, float scrollbar = 0);

// For a pop-up window about to begin: places and sizes it by place_popup
// inside the main viewport, from the size its content took last frame in
// `last` (null: not drawn yet) and at least `at_least`. `width` 0: as wide as
// its content. Call right before its Begin.
PopupSpot place_next_popup(const ImGuiWindow* last, const PopupAnchor& anchor, float width, ImVec2 at_least);

// The window of the toolkit's pop-up `id`, as last drawn; null before its first frame.
const ImGuiWindow* popup_window(ImGuiID id);

// Inside the pop-up's window: tells the UI probe where its frame is.
void report_popup_frame(const char* name);

}  // namespace glimmerframe
