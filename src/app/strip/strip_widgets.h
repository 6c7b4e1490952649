// What the strip's tiles share: hit testing that can be inert, translucent
// colours, and the tile popups' frame.
#pragma once

#include <imgui.h>

#include <optional>
#include <vector>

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

// The size of a tile menu of `entries` full-width buttons.
ImVec2 tile_menu_size(int entries);

// One row of a tile menu: an ordinary button stretched to `width`.
bool menu_entry(const char* text, float width, bool enabled = true, std::optional<Color32> colour = {});

// The popup anchored to the tile, 4 points below its left edge and kept
// inside the window (place_popup): opened on a secondary click or Shift+F10, closed by a primary
// click. `body` draws the menu's `entries` rows while it is open.
template <typename F>
void tile_popup(const char* id, const Rect& tile, const TileHit& hit, int entries, F&& body);

bool begin_tile_popup(const char* id, const Rect& tile, const TileHit& hit, int entries);
void end_tile_popup();

// Closes the open tile menu named `popup` when it was opened from an ID scope
// that is not among `tile_scopes`: its tile is gone, so it acts on nothing.
void close_tile_popup_unless_opened_from(const char* popup, const std::vector<ImGuiID>& tile_scopes);

template <typename F>
void tile_popup(const char* id, const Rect& tile, const TileHit& hit, int entries, F&& body) {
    if (!begin_tile_popup(id, tile, hit, entries)) return;
    body();
    end_tile_popup();
}

}  // namespace glimmerframe
