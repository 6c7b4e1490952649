// The console of glimmerframe-receiver: command words read line by line
// from standard input, acting on the live session.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "link/session_status.h"

namespace glimmerframe::cli {

// The twelve lines of `help`, without the line break that follows them.
extern const char* const kConsoleHelp;

// "on", "yes", "true", "1" / "off", "no", "false", "0" (case matters).
Result<bool> parse_on_off(std::string_view text);

// Runs one console line; output (errors included) goes to `out`. `quit`
// ends the process.
void run_console_line(LinkSlot& slot, std::string_view line, std::ostream& out,
                      const std::function<void()>& quit);
// Reads lines until the input ends.
void console_loop(LinkSlot& slot, std::istream& in, std::ostream& out, const std::function<void()>& quit);
// The console on standard input, on a detached thread of its own that runs
// until the process ends.
void spawn_console(std::shared_ptr<LinkSlot> slot);

}  // namespace glimmerframe::cli
