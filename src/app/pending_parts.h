// Parts of the window that are built separately and plug into the update:
// their records inside the App and their draw functions. Until each is
// built its record is empty and its function draws nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/gui_context.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

// The background panel's thumbnails, texts, chooser thread and blur strength.
struct BackgroundPanelState {
    float blur_strength = 0.6f;
};

// The scenes and captures strip.
struct StripState {};

// The running tray service, as the App and the tray status thread reach it.
struct TrayHandle {};

// The strip's per-frame housekeeping (workers, captures listing).
void capture_pump(App& app, GuiContext& context, const EngineStatus& status);

void side_panel(App& app, const EngineStatus& status);
void central_panel(App& app, const EngineStatus& status);

// The guide's page `page`; sets `close` or `page_request` when the user moves on.
void first_run_guide(std::uint64_t page, bool& close, App& app, const EngineStatus& status,
                     std::optional<std::uint64_t>& page_request);
void pair_dialog(App& app, const EngineStatus& status, const std::string& link,
                 std::chrono::steady_clock::duration remaining);
void code_comparison_step(App& app, const PairingStatus::Code& question);

void settings_window_body(App& app, const EngineStatus& status, bool& apply_requested);
void licenses_window_body();

}  // namespace glimmerframe
