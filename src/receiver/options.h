// The command line of glimmerframe-receiver: the parsed options, their value
// parsers, help, version and usage errors.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "records/effects.h"
#include "records/wire.h"

namespace spdlog {
class logger;
}

namespace glimmerframe::cli {

inline constexpr const char* kProgramName = "glimmerframe-receiver";

// The program's own log records (target "glimmerframe").
std::shared_ptr<spdlog::logger> cli_log();

struct VideoSize {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

enum class Output { V4l2, Window, Null };
enum class BackgroundEffect { Off, Blur };

struct Args {
    bool list = false;
    std::optional<std::string> host;
    std::optional<std::string> phone;
    Output output = Output::V4l2;
    std::string device = "/dev/video10";
    VideoSize size{1920, 1080};
    uint32_t fps = 30;
    bool hw_decode = false;
    Look look = Look::None;
    BackgroundEffect background = BackgroundEffect::Off;
    std::optional<std::string> background_image;
    bool pair = false;
    bool no_mic = false;
};

// Either the parsed options or the exit status after help, version or a
// usage error (0 or 2), with what was printed.
using ParsedArgs = std::variant<Args, int>;
ParsedArgs parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// "1920x1080", "4k", "2160p", "1080p", "720p"; the errors read like the
// standard integer parser's.
Result<VideoSize> parse_size(std::string_view text);

// Unsigned decimals: optional '+', digits only, with the standard integer
// parser's messages.

// "none", "warm", "bw", ... in any case, white space around allowed.
Result<Look> parse_look(std::string_view text);

// Full Unicode lower-casing (UTF-8 in, UTF-8 out).
std::string unicode_lower(std::string_view text);

}  // namespace glimmerframe::cli
