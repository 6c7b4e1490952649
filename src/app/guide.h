// The first-run guide: getting the phone app, pairing the phone, picking the
// virtual camera. The pairing dialogs it shares its panel with are in
// pair_dialog.h and code_dialog.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/code_dialog.h"
#include "app/pair_dialog.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

// Where the phone app is downloaded from (set at build time).
std::string_view download_page_address();

// The address as the label shows it: without "scheme://".
std::string address_without_scheme(std::string_view address);

// A QR pairing is under way.
bool qr_pending(const EngineStatus& status);

// Ends the QR pairing the guide started, if it is still pending.
void cancel_guide_pairing(App& app, const EngineStatus& status);

// The guide's page `page`; sets `close` or `page_request` when the user moves on.
void first_run_guide(std::uint64_t page, bool& close, App& app, const EngineStatus& status,
                     std::optional<std::uint64_t>& page_request);

}  // namespace glimmerframe
