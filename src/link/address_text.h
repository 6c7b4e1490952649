// The textual forms of a phone's address that people type: "IPv4:port",
// "[IPv6%zone]:port", or a bare address that takes a default port.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "link/socket_address.h"

namespace glimmerframe {

// Error: "not an IP address or IP:port: <text>". Surrounding space is not
// removed here; callers trim when they want to.
Result<SocketAddress> parse_address_text(std::string_view text, std::uint16_t default_port);

}  // namespace glimmerframe
