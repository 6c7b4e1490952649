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

#include <functional>
#include <memory>

#include "link/discovery.h"
#include "engine/qr_pairing.h"
#include "base/error.h"
#include "link/pairing.h"
#include "records/effects.h"
#include "link/session.h"
#include "link/socket_address.h"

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

// ---------------------------------------------------------------------------
// Console.

// Runs one console line; output (errors included) goes to `out`. `quit`
// ends the process.
void run_console_line(LinkSlot& slot, std::string_view line, std::ostream& out,
                      const std::function<void()>& quit);
// Reads lines until the input ends.
void console_loop(LinkSlot& slot, std::istream& in, std::ostream& out, const std::function<void()>& quit);
// The console on standard input, on a detached thread of its own.
void spawn_console(std::shared_ptr<LinkSlot> slot);

// ---------------------------------------------------------------------------
// Terminal pairing.

// Shows the pairing link as a QR code and returns the pending pairing.
QrPairing pair_by_qr(const Identity& identity, std::ostream& out);

// The code question: waits until the session has the code, shows it, reads
// the answer from `in_fd` and hands it over. Ends without asking when the
// prompt closes or gets an answer elsewhere (its session ended).
void confirm_pairing_code(std::shared_ptr<PairingPrompt> prompt, int in_fd, std::ostream& out);

// ---------------------------------------------------------------------------
// Connect loop.

struct LoopState {
    std::vector<std::string> reported_phones;
    bool pair = false;
    bool qr_alone = false;
    std::optional<QrPairing> qr;
    bool search_line_due = true;
};

std::optional<FoundPhone> choose_phone(const std::vector<FoundPhone>& phones, LoopState& state,
                                       const std::optional<std::string>& phone_filter, const Identity& identity);

// "Error: " and the long form of an error, as the program prints it.
std::string error_long_form(const Error& error);

// The whole program; returns its exit status.
int cli_main(int argc, char** argv);

}  // namespace glimmerframe::cli
