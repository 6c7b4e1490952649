// Logging with per-module targets ("glimmerframe_receiver::session").
// The filter comes from GLIMMERFRAME_LOG, the colour style from
// GLIMMERFRAME_LOG_STYLE.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/text.h"

namespace glimmerframe::logging {

// A parsed filter: a default level plus per-target entries. A target entry
// applies to the target itself and to every target below it ("a::b" covers
// "a::b::c").
struct LogFilter {
    spdlog::level::level_enum default_level = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> entries;

    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses "info", "off", "warn,glimmerframe_receiver::session=debug", ...
// Unknown words are ignored, as a logger filter should never stop a program.
LogFilter parse_log_filter(std::string_view text);

enum class ColorStyle { Auto, Always, Never };
ColorStyle parse_color_style(std::string_view text);

// Logs to standard error with the filter and style of the environment.
// Safe to call more than once; the last call wins.
void init_stderr_logging();

// Adds a sink that every target (existing and future) writes to as well.
void add_sink(spdlog::sink_ptr sink);
// Replaces all sinks (the desktop app logs to its file only).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
// Replaces the filter for every target.
void set_filter(LogFilter filter);

// The logger of one target; created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Network text with control characters escaped so it cannot forge log lines
// or send escape sequences to a terminal; cut after `max_chars` characters.
std::string escape_control(std::string_view text, std::size_t max_chars = kPhoneTextChars);

// Keeps a warning that can repeat on every packet from filling the log: the
// first occurrence is let through, then at most one per interval, carrying
// how many occurrences that report stands for.
class LogThrottle {
public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(10))
        : interval_(interval) {}

    // Counts one occurrence; returns the number to report when this one
    // should be logged (1 for the first), none while held back.
    std::optional<std::uint64_t> hit();

private:
    std::mutex mu_;
    std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> last_report_;
    std::uint64_t held_ = 0;
};

}  // namespace glimmerframe::logging
