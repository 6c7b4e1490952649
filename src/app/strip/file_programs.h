// Opening captures and their folders with the desktop's programs. Paths are
// made absolute first, so a name beginning with "-" never reads as an option.
#pragma once

#include <filesystem>

namespace glimmerframe {

// The path made absolute against the working folder (unchanged when that fails).
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Starts xdg-open with the path as its only argument and our standard
// streams; not waited for, a failure to start is ignored.
void open_with_xdg_open(const std::filesystem::path& path);

}  // namespace glimmerframe
