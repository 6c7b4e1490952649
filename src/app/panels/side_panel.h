// The side panel beside the preview: its tabs, the virtual-camera card, the
// camera controls, looks and adjustments, and the background effects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/gui_context.h"
#include "app/panels/background_panel.h"
#include "app/panels/held_value.h"
#include "app/theme.h"
#include "base/error.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

// What the side panel keeps between frames, the background's part aside.
struct SidePanelState {
    // The zoom and the bitrate (Mbps) while their slider is dragged.
    std::optional<HeldValue> held_zoom;
    std::optional<HeldValue> held_bitrate;
    // The window's context, for textures, repaint requests and the chooser;
    // set when the App is made.
    std::shared_ptr<GuiContext> context;
};

// The virtual-camera button for one engine status.
struct VirtualCameraButton {
    std::string_view text;
    bool enabled = false;
    std::optional<bool> turn_on;  // what a click asks for
    std::string_view tooltip;     // empty: none
};
VirtualCameraButton virtual_camera_button(const VirtualCameraStatus& status);

// The tab a side_tab value shows: 0 Video, 1 Picture, anything else Effects.
std::size_t shown_side_tab(std::uint8_t side_tab);

// The fill of the virtual-camera button.
Color32 wide_action_fill(bool hovered, bool enabled);

void side_panel(App& app, const EngineStatus& status);
// The card's content: tabs, the scrolling tab area and the camera button.
void side_panel_content(App& app, const EngineStatus& status);
// The card's full-width accent button, 44 high.
Response wide_action_button(std::string_view text, bool enabled, std::string_view tooltip = {});

// A failed save of the settings, shown on the strip's message line (the
// engine's saver logs it).
void show_settings_save_error(App& app, const std::string& message);
// Hands a failed save to show_settings_save_error; the change stays in force.
void report_settings_save(App& app, const Status& saved);

}  // namespace glimmerframe
