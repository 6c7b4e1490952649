// Showing and hiding the window, from the window's thread and the tray's.
// Under Hyprland the window is never unmapped: it moves to a special
// workspace and back through hyprctl; elsewhere, or when hyprctl does not
// confirm, the window commands do it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui_context.h"

namespace glimmerframe {

// The window's X11 class and instance name, matched by the Hyprland commands.
inline constexpr const char* kAppId = "app.glimmerframe.GlimmerFrame";
inline constexpr const char* kHiddenWorkspace = "special:glimmerframe";
inline constexpr const char* kFallbackWorkspace = "e+0";

// Copies share the context and the visible flag.
struct WindowHandle {
    std::shared_ptr<GuiContext> context;
    std::shared_ptr<std::atomic<bool>> visible;
    bool on_hyprland = false;
};

// HYPRLAND_INSTANCE_SIGNATURE is present, whatever its value.
bool hyprland_present();
// Visible, and on Hyprland as the environment says.
WindowHandle make_window_handle(std::shared_ptr<GuiContext> context);

void set_window_visible(const WindowHandle& handle, bool visible);
void toggle_window(const WindowHandle& handle);

// Moves the window to `workspace` (and focuses it when showing); true when
// hyprctl confirmed the move.
bool hypr_move_window(const std::string& workspace, bool showing);
// Runs hyprctl once; true only when it ended with status 0 and printed "ok".
bool run_hyprctl(const std::vector<std::string>& args);
// The active workspace's id as decimal text, from "hyprctl activeworkspace -j".
std::optional<std::string> hypr_active_workspace();
// The "id" of that command's JSON output, when it is a signed 64-bit integer.
std::optional<std::string> active_workspace_id(std::string_view json_text);

}  // namespace glimmerframe
