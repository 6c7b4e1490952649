/*
 * Gives the window's parts definitions with empty bodies, so the update can call them; close,
 * page_request and apply_requested keep whatever value the caller passed in.
 */
#include "app/pending_parts.h"

namespace glimmerframe {

void capture_pump(App&, GuiContext&, const EngineStatus&) {}
void side_panel(App&, const EngineStatus&) {}
void central_panel(App&, const EngineStatus&) {}
void first_run_guide(std::uint64_t, bool&, App&, const EngineStatus&, std::optional<std::uint64_t>&) {}
void pair_dialog(App&, const EngineStatus&, const std::string&, std::chrono::steady_clock::duration) {}
void code_comparison_step(App&, const PairingStatus::Code&) {}
void settings_window_body(App&, const EngineStatus&, bool&) {}
void licenses_window_body() {}

}  // namespace glimmerframe
