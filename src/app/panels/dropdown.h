// Drop-downs anchored to a button: the button toggles them, Escape and a
// click outside both close them. ImGui 1.86's popups close on the press
// that would toggle them, so these are plain windows kept in front.
#pragma once

#include <functional>

#include <imgui.h>

#include "app/theme.h"

namespace glimmerframe {

struct DropdownLook {
    float width = 0;      // the frame's width; 0: as wide as the content
    float min_width = 0;  // with width 0
    float margin = 12;
};

enum class DropdownCloses {
    OnOutsideClick,  // clicks inside leave it open
    OnAnyClick,      // a menu: a click on an entry closes it too
};

// Call in the window that holds the button, right after drawing it. The open
// flag is kept in that window's storage under `id`; `pivot` names the
// drop-down's point that sits at `pos`. `window_name` is a fixed "##" name.
void anchored_dropdown(const char* window_name, ImGuiID id, bool button_clicked, const Rect& button, ImVec2 pos,
                       ImVec2 pivot, const DropdownLook& look, DropdownCloses closes,
                       const std::function<void()>& body);

// Whether the drop-down under `id` of the current window is open.
bool dropdown_open(ImGuiID id);

}  // namespace glimmerframe
