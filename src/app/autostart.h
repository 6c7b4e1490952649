// The "Start when I log in" switch: an autostart desktop entry that starts
// the program hidden in the tray, written or removed at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace glimmerframe {

// The entry's eight lines for this program path. Refused when the path is
// not valid UTF-8 or holds a control character: no escaping keeps those.
Result<std::string> autostart_entry_text(std::string_view program_path);

// The running executable's path, or the bare program name.
std::string running_program_path();

// Writes the entry (through a temporary sibling, renamed into place) when
// turning on, deletes it when turning off; a missing file counts as deleted.
Status change_autostart(const std::optional<std::filesystem::path>& entry_path, bool turn_on,
                        std::string_view program_path);

// "Couldn't change this: {}" with the system's description of the failure.
std::string autostart_error_text(const Error& error);

// Draws the switch; a click changes the entry and, only when that worked,
// the switch. The error of the last change is kept for the window to show.
void write_autostart_entry(bool& autostart_on, std::optional<std::string>& autostart_error);

}  // namespace glimmerframe
