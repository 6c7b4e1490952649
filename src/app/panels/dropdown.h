// Drop-downs anchored to a button: the button toggles them, Escape and a
// click outside both close them. ImGui 1.86's popups close on the press
// that would toggle them, so these are plain windows kept in front.
#pragma once

#include <functional>
#include <string_view>

#include <imgui.h>

#include "app/theme.h"

namespace glimmerframe {

struct DropdownLook {
    float width = 0;      // the frame's width; 0: as wide as the content
    float min_width = 0;  // with width 0
    float margin = 12;
    float rounding = 14;
    bool shadow = true;  // the pop-up shadow under it
};

enum class DropdownCloses {
    OnOutsideClick,  // clicks inside leave it open
    OnAnyClick,      // a menu: a click on an entry closes it too
};

// Call in the window that holds the button, right after drawing it. The open
// flag is kept in that window's storage under `id`; `pivot` names the
// drop-down's point that sits at `pos` where it fits there (pivot.y 0: below
// the button, 1: above it); elsewhere place_popup moves it, and a drop-down
// that fits on neither side scrolls. `window_name` is a fixed "##" name.
void anchored_dropdown(const char* window_name, ImGuiID id, bool button_clicked, const Rect& button, ImVec2 pos,
                       ImVec2 pivot, const DropdownLook& look, DropdownCloses closes,
                       const std::function<void()>& body);

// Whether the drop-down under `id` of the current window is open.
bool dropdown_open(ImGuiID id);

// The closed drop-down: `shown` and a chevron on the chip fill, `size` big.
// Its ID comes from `id_text` in the current ID scope.
Response dropdown_button(std::string_view id_text, std::string_view shown, ImVec2 size);

// One entry of a drop-down's list; the selected one in the selection
// colours (accent fill, on-accent text). Returns whether it was clicked.
bool menu_entry(const char* text, bool selected);

}  // namespace glimmerframe
