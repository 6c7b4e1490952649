// The desktop application's log: glimmerframe.log in the state folder,
// rotated once at start-up past 1 MiB, opened by a record naming the version,
// system and architecture, and a panic hook that records every crash in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace glimmerframe {

inline constexpr const char* kLogFileName = "glimmerframe.log";
inline constexpr const char* kOldLogFileName = "glimmerframe.old.log";
// A log larger than this is moved aside at start-up.
inline constexpr std::uintmax_t kLogRotateSize = 1024 * 1024;
inline constexpr const char* kLoggingLogTarget = "glimmerframe_receiver::logging";
inline constexpr const char* kCrashRecordPrefix = "the app hit a bug and may stop working: ";

// One record line: "[2026-12-16T08:00:00Z INFO ] text\n" with every further
// line of the text indented by four spaces. With `colour` the level and the
// brackets carry terminal colours.
std::string format_log_record(int64_t unix_seconds, spdlog::level::level_enum level, std::string_view text,
                              bool colour);

// "Glimmer Frame 0.2.0 on linux (x86_64)", for the system and architecture
// this program was built for.
std::string start_record_text();

// Moves glimmerframe.log to glimmerframe.old.log when it is larger than
// 1 MiB (the size of what a link leads to); failures are ignored.
void rotate_log_file(const std::filesystem::path& dir);

// Sets up the process's logging, once: filter and colour style from the
// environment, output to the log file in the state folder (else standard
// error), the first record and the panic hook. Never fails; a second call
// does nothing.
void init_file_logging();

// Records broken invariants, std::terminate (an uncaught exception among
// them) and fatal signals in the log file, one record per crash, then hands
// on to the handler that was in force before.
void install_panic_hook();

}  // namespace glimmerframe
