// The QR pairing dialog and its panel, which the first-run guide embeds: the
// pairing link as a QR code with its countdown, and pairing by code with a
// phone that cannot scan.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "engine/status.h"

namespace glimmerframe {

struct App;

// "m:ss" of the whole seconds left (the fraction dropped).
std::string remaining_time_text(std::chrono::steady_clock::duration remaining);

// Names of the found phones that can be paired by code: unpaired and
// speaking protocol version 2, in the status's order.
std::vector<std::string> code_fallback_names(const EngineStatus& status);

// The QR row and the code fallback.
void qr_pairing_panel(App& app, const EngineStatus& status, const std::string& link,
                      std::chrono::steady_clock::duration remaining);

// The dialog's content: title, panel and "Close".
void pair_dialog(App& app, const EngineStatus& status, const std::string& link,
                 std::chrono::steady_clock::duration remaining);

}  // namespace glimmerframe
