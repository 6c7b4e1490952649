#include "app/guide.h"

#include "app/app.h"

namespace glimmerframe {

void first_run_guide(std::uint64_t, bool&, App&, const EngineStatus&, std::optional<std::uint64_t>&) {}
void pair_dialog(App&, const EngineStatus&, const std::string&, std::chrono::steady_clock::duration) {}
void code_comparison_step(App&, const PairingStatus::Code&) {}

}  // namespace glimmerframe
