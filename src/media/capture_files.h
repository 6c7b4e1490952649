// Where captures go and what they are called: the folders of recordings and
// snapshots, unique file names, and the listing the captures strip shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/settings.h"

namespace glimmerframe {

enum class CaptureKind { Recording, Snapshot };

struct CaptureEntry {
    std::filesystem::path path;
    std::chrono::system_clock::time_point modified;
    CaptureKind kind = CaptureKind::Recording;
};

// The settings' captures_dir when it is not blank (as written), else
// "Glimmer Frame" in the user's Videos (recordings) or Pictures (snapshots).
std::filesystem::path recordings_dir(const Settings& settings);
std::filesystem::path snapshots_dir(const Settings& settings);

// "Glimmer Frame YYYY-MM-DD HH.MM.SS.ext" at the local time `now`, with
// " (n)" before the dot when n is 2 or more.
std::string capture_file_name(std::chrono::system_clock::time_point now, const std::string& extension,
                              std::uint64_t n = 1);

// "Glimmer Frame YYYY-MM-DD HH.MM.SS.ext" in `folder`, or the first free
// " (n)" variant, n = 2, 3, ... The name is reserved by creating the empty
// file exclusively (never through a link, never over an existing file); the
// folder must exist.
Result<std::filesystem::path> unique_capture_path(const std::filesystem::path& folder, const std::string& extension);
Result<std::filesystem::path> unique_capture_path(const std::filesystem::path& folder, const std::string& extension,
                                                  std::chrono::system_clock::time_point now);

// The captures-strip filter: "Glimmer Frame " names with a recording or
// snapshot extension whose own metadata can be read.
std::optional<CaptureEntry> read_capture_entry(const std::filesystem::directory_entry& entry);

// Newest first; equal times keep their order.
void sort_capture_entries(std::vector<CaptureEntry>& entries);

}  // namespace glimmerframe
