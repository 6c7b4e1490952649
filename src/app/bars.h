// The top bar's title and buttons and the status bar's phone and
// virtual-camera lines, with their texts and colours as plain functions.
#pragma once

#include <string>
#include <vector>

#include "app/theme.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

// One text of the status bar with its colour and hover text.
struct StatusText {
    std::string text;
    Color32 colour;
    std::string tooltip;
    friend bool operator==(const StatusText&, const StatusText&) = default;
};

// The phone's texts in drawing order: the muted line of latency, battery and
// skipped frames, then the warnings.
std::vector<StatusText> phone_status_texts(const PhoneStatus& phone);

// The virtual-camera line: its text, and the dot's colour as `colour`.
StatusText camera_status_text(const VirtualCameraStatus& status, const Settings& settings);

// The phone menu button's texts and the colour of its dot.
struct PhonePill {
    std::string title;
    std::string status;
    Color32 dot;
    friend bool operator==(const PhonePill&, const PhonePill&) = default;
};
PhonePill phone_pill(const EngineStatus& status);

void top_bar_title(App& app, const EngineStatus& status);
void top_bar_buttons(App& app, const EngineStatus& status);
// The phone menu button in the middle of the top bar, with its drop-down.
void phone_menu_button(App& app, const EngineStatus& status);
void phone_status_line(const EngineStatus& status);
void virtual_camera_status_line(const EngineStatus& status);

// The two bars as the update lays them out.
void top_bar_panel(App& app, const EngineStatus& status);
void status_bar_panel(App& app, const EngineStatus& status);


}  // namespace glimmerframe
