// The command-line receiver's own parts: options, terminal pairing, the
// console, the connect loop and start-up.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <variant>
#include <vector>

#include "error.h"
#include "records.h"
#include "socket_address.h"

namespace glimmerframe::cli {

struct VideoSize {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const VideoSize&, const VideoSize&) = default;
};

inline constexpr uint16_t kDefaultPort = 7310;

// "1920x1080", "4k", "2160p", "1080p", "720p"; the errors read like the
// standard integer parser's.
Result<VideoSize> parse_size(std::string_view text);

// An unsigned 32-bit decimal: optional '+', digits only.
Result<uint32_t> parse_u32(std::string_view text);

// "on", "yes", "true", "1" / "off", "no", "false", "0" (case matters).
Result<bool> parse_on_off(std::string_view text);

// "IPv4:port", "[IPv6%zone]:port", or a bare address with the default port.
Result<SocketAddress> parse_host(std::string_view text);

// Full Unicode lower-casing (UTF-8 in, UTF-8 out).
std::string unicode_lower(std::string_view text);

// The QR code of `text` (level M, smallest version) drawn with half blocks,
// two module rows per line, with a light quiet zone.
std::string draw_qr_code(std::string_view text);

// "123 456" for a six-character code; anything else unchanged.
std::string format_pairing_code(std::string_view code);

// y / yes in any case, white space around allowed.
bool is_yes_answer(std::string_view line);

extern const char* const kConsoleHelp;

// ---------------------------------------------------------------------------
// Options.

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

inline constexpr const char* kProgramName = "glimmerframe-receiver";

// "none", "warm", "bw", ... in any case, white space around allowed.
Result<Look> parse_look(std::string_view text);

// Either the parsed options or the exit status after help, version or a
// usage error (0 or 2), with what was printed.
using ParsedArgs = std::variant<Args, int>;
ParsedArgs parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// The background for the output from --background and --background-image;
// relative picture paths are joined to `cwd` (the working folder when empty).
Result<Background> load_background(const Args& args, const std::string& cwd = {});

// Checks the output size and frame rate before anything is allocated for
// them: an even, non-zero width, a non-zero height, at most 7680x4320, and a
// frame rate of at least 1.
Status check_output_format(const Args& args);

}  // namespace glimmerframe::cli
