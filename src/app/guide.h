// The first-run guide, the QR pairing dialog and the code comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/status.h"

namespace glimmerframe {

struct App;

// What the guide and the pairing dialog keep between frames.
struct GuideState {};

// The guide's page `page`; sets `close` or `page_request` when the user moves on.
void first_run_guide(std::uint64_t page, bool& close, App& app, const EngineStatus& status,
                     std::optional<std::uint64_t>& page_request);
void pair_dialog(App& app, const EngineStatus& status, const std::string& link,
                 std::chrono::steady_clock::duration remaining);
void code_comparison_step(App& app, const PairingStatus::Code& question);

}  // namespace glimmerframe
