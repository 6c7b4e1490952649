// The keyboard focus order. ImGui 1.86's own Tab moves only between its
// text fields and sliders, inside one window; here every control is a stop,
// and Tab / Shift+Tab move the focus to the next / previous stop in reading
// order: panels by their place, rows top to bottom, a row left to right, a
// child area (a scrolled one too) as one block where it sits. The helpers
// that draw controls add their stops; the update moves the focus once every
// window of the frame is drawn.
#pragma once

#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

namespace glimmerframe {

// ImGui::ItemAdd for a control: the item also becomes a stop.
bool add_control_item(const ImRect& bb, ImGuiID id, ImGuiItemFlags flags = ImGuiItemFlags_None);
// Makes the item just added a stop (for ImGui's own widgets: call right
// after them). Disabled items and items out of navigation are no stops.
void add_focus_stop();

// The current window (and its child areas) shares one cycle with the other
// windows of `group`: the fixed panels of the main window are one.
void join_focus_group(std::string_view group);
// The current window's stops come right after the stop `anchor` (a
// drop-down after the button that opened it).
void follow_focus_stop(ImGuiID anchor);
// While the current window shows, Tab cycles inside it (a dialog over a
// backdrop); the frontmost such window wins.
void hold_focus_inside();

// On Tab or Shift+Tab (without Ctrl or Alt) pressed in this frame, moves the
// focus to the next or previous stop, scrolls it into view and starts
// editing a text field. Call once a frame after every window.
void move_focus_by_tab();

}  // namespace glimmerframe
