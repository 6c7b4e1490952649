// The connect loop of glimmerframe-receiver: find or take the phone, run one
// session on the main thread, act on how it ended, wait 2 s, again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/qr_pairing.h"
#include "link/discovery.h"
#include "link/identity.h"
#include "link/session_status.h"
#include "link/socket_address.h"
#include "link/tls.h"
#include "media/audio/pipe_source.h"
#include "media/output_pipeline.h"
#include "receiver/options.h"

namespace glimmerframe::cli {

inline constexpr uint16_t kDefaultPort = 7310;

// "IPv4:port", "[IPv6%zone]:port", or a bare address with the default port.
Result<SocketAddress> parse_host(std::string_view text);

// What start-up hands to the loop, kept until the process ends.
struct StartupValues {
    Args args;
    std::shared_ptr<const Identity> identity;
    std::shared_ptr<OutputPipeline> output;
    std::shared_ptr<LinkSlot> slot;
    std::shared_ptr<PipeSource> microphone;  // none with --no-mic or after a failure
};

// Kept across passes.
struct LoopState {
    std::vector<std::string> reported_phones;
    bool pair = false;
    bool qr_alone = false;
    std::optional<QrPairing> qr;
    bool search_line_due = true;
};

// The phone to dial among those of one search, or none; reports the phones
// passed over once per name.
std::optional<FoundPhone> choose_phone(const std::vector<FoundPhone>& phones, LoopState& state,
                                       const std::optional<std::string>& phone_filter, const Identity& identity);

// Never returns normally: an error when --host cannot be read or a search
// fails; the loop's own exits end the process.
Status connect_loop(StartupValues& s, LoopState& state);

// Flushes standard output and error and ends the process at once.
[[noreturn]] void exit_now(int status);

}  // namespace glimmerframe::cli
