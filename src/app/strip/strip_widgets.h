// What the strip's tiles share: hit testing that can be inert, translucent
// colours, and the tile popups' frame.
#pragma once

#include <imgui.h>

#include "app/theme.h"

namespace glimmerframe {

struct TileHit {
    ImGuiID id = 0;
    bool hovered = false;
    bool primary = false;    // a primary click or keyboard activation
    bool secondary = false;  // a secondary click
    bool shift_f10 = false;  // Shift+F10 while it has the keyboard focus
};

// `clickable` false: the item only reacts to hovering.
TileHit tile_hit(const Rect& r, ImGuiID id, bool clickable);

// The colour at opacity `factor`, drawn straight: the same picture as the
// premultiplied colour times the factor.
Color32 with_alpha(Color32 c, float factor);

// The popup anchored 4 points below the tile's left edge: opened on a
// secondary click or Shift+F10, closed by a primary click. `body` draws the
// menu while it is open.
template <typename F>
void tile_popup(const char* id, const Rect& tile, const TileHit& hit, F&& body);

bool begin_tile_popup(const char* id, const Rect& tile, const TileHit& hit);
void end_tile_popup();

template <typename F>
void tile_popup(const char* id, const Rect& tile, const TileHit& hit, F&& body) {
    if (!begin_tile_popup(id, tile, hit)) return;
    body();
    end_tile_popup();
}

}  // namespace glimmerframe
