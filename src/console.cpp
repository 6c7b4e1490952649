/*
 * Turns what a person types into typed values (command line options, on/off words, addresses,
 * sizes, yes/no answers) and produces the help, the usage errors and a QR code for a terminal.
 * parse_args collects the options through CLI11, runs the words that need it through their
 * parsers, and returns either an Args or a status number. It checks form only: check_output_format
 * tests the limits of size and frame rate, and load_background resolves the background options and
 * looks at the disk. The table in option_docs feeds both the help and the error messages.
 */
#include "console.h"

#include <arpa/inet.h>
#include <glib.h>
#include <qrencode.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace glimmerframe::cli {

const char* const kConsoleHelp =
    "commands:\n"
    "  status                 connection, stream and phone info\n"
    "  lens [n|name]          list lenses, or switch (e.g. `lens 2`, `lens tele`)\n"
    "  res [WxH|4k|1080p|720p] list resolutions for this lens, or switch\n"
    "  fps <n>                frame rate (e.g. `fps 60`)\n"
    "  codec <h264|hevc>      video codec\n"
    "  bitrate <mbps>         encoder bitrate (e.g. `bitrate 20`)\n"
    "  zoom <x>               zoom factor (e.g. `zoom 2`)\n"
    "  torch|mirror|stab <on|off>\n"
    "  mic <on|off>           the phone's microphone\n"
    "  key                    request a keyframe\n"
    "  quit\n";

// GLib allocates the lowered copy, so it is copied into a std::string and released with g_free; a
// null result becomes an empty string.
std::string unicode_lower(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = lowered ? lowered : "";
    g_free(lowered);
    return out;
}

namespace {

// Takes an optional "+" and then digits only: "+60" gives 60, while "+", "-1" and "6 0" are
// invalid digits. The digit check runs before from_chars, so its out_of_range result can only mean
// a number too big for T, such as 4294967296 for uint32_t.
template <typename T>
Result<T> parse_unsigned(std::string_view text) {
    if (text.empty()) return error_from_message("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return error_from_message("invalid digit found in string");
    for (char c : digits)
        if (c < '0' || c > '9') return error_from_message("invalid digit found in string");
    T value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return error_from_message("number too large to fit in target type");
    if (ec != std::errc() || ptr != digits.data() + digits.size())
        return error_from_message("invalid digit found in string");
    return value;
}

}  // namespace

Result<uint32_t> parse_u32(std::string_view text) { return parse_unsigned<uint32_t>(text); }

// The names are matched in any letter case, then the text is split at the first "x" or "X":
// "1920X1080" gives 1920 and 1080, while "1x2x3" fails because "2x3" is not a number. Zero and
// very large values pass here; check_output_format is what refuses them for the output size.
Result<VideoSize> parse_size(std::string_view text) {
    std::string lower = unicode_lower(text);
    if (lower == "4k" || lower == "2160p") return VideoSize{3840, 2160};
    if (lower == "1080p") return VideoSize{1920, 1080};
    if (lower == "720p") return VideoSize{1280, 720};
    size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos) return error_from_message("expected WxH, e.g. 1920x1080");
    GF_TRY(uint32_t width, parse_u32(text.substr(0, x)));
    GF_TRY(uint32_t height, parse_u32(text.substr(x + 1)));
    return VideoSize{width, height};
}

// The words are matched exactly, in lower case and without trimming, so "ON" or "on " is an error.
Result<bool> parse_on_off(std::string_view text) {
    if (text == "on" || text == "yes" || text == "true" || text == "1") return true;
    if (text == "off" || text == "no" || text == "false" || text == "0") return false;
    return error_from_message("expected on or off");
}

namespace {

std::optional<std::array<uint8_t, 4>> parse_ipv4(const std::string& s) {
    std::array<uint8_t, 4> a{};
    // inet_pton accepts only the strict dotted-decimal form.
    if (::inet_pton(AF_INET, s.c_str(), a.data()) != 1) return std::nullopt;
    return a;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(const std::string& s) {
    std::array<uint8_t, 16> a{};
    if (::inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
    return a;
}

// Unlike parse_u32 this takes no "+". The value is read into 32 bits so that 65536 can be seen as
// too large before it is narrowed to 16 bits; longer numbers already fail in from_chars.
std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        // The bracket must be followed by a colon; testing close + 1 against the size first keeps
        // the index inside the text for "[::1]".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        std::string_view inside = text.substr(1, close - 1);
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        // The scope stays 0 without a zone. A zone must be a number: "[fe80::1%3]:5000" gives
        // scope 3, while an interface name such as "%eth0" is refused. It is cut off before
        // parse_ipv6, as inet_pton does not take it.
        uint32_t scope = 0;
        size_t pct = inside.find('%');
        if (pct != std::string_view::npos) {
            std::string_view zone = inside.substr(pct + 1);
            if (zone.empty()) return std::nullopt;
            for (char c : zone)
                if (c < '0' || c > '9') return std::nullopt;
            auto [ptr, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
            if (ec != std::errc()) return std::nullopt;
            inside = inside.substr(0, pct);
        }
        auto a = parse_ipv6(std::string(inside));
        if (!a) return std::nullopt;
        return SocketAddress::v6(*a, *port, scope);
    }
    // For a bare IPv6 address such as "fe80::1" the last colon leaves "fe80:" in front, which is
    // not IPv4, so the result is nullopt and parse_host reads the whole text as IPv6.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto a = parse_ipv4(std::string(text.substr(0, colon)));
    auto port = parse_port(text.substr(colon + 1));
    if (!a || !port) return std::nullopt;
    return SocketAddress::v4(*a, *port);
}

}  // namespace

// Tries the forms with a port first, then a bare IPv4 or IPv6 address with kDefaultPort. Host
// names are not looked up. "[::1]" without a port is an error, since inet_pton takes no brackets.
Result<SocketAddress> parse_host(std::string_view text) {
    if (auto sa = parse_socket_address(text)) return *sa;
    std::string s(text);
    if (auto a = parse_ipv4(s)) return SocketAddress::v4(*a, kDefaultPort);
    if (auto a = parse_ipv6(s)) return SocketAddress::v6(*a, kDefaultPort);
    return error_from_text("not an IP address or IP:port: " + s);
}

// Draws two rows of modules per text line with half-block characters. Light modules are printed as
// blocks and dark ones as gaps, so the code has the right polarity on a terminal with light text
// on a dark background; on a light terminal it appears inverted.
std::string draw_qr_code(std::string_view text) {
    std::string data(text);
    // Mixed segment modes keep the bit stream short, so the version stays small.
    QRcode* code = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
        // The pairing link is far below the capacity of the largest version.
        g_error("a pairing link fits in a QR code");
    }
    const int w = code->width;
    // Positions outside the code count as light, which is what draws the quiet margin. In
    // libqrencode's data the lowest bit of each byte tells dark from light; the other bits
    // describe the module's role and are masked off.
    auto dark = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= w) return false;
        return (code->data[y * w + x] & 1) != 0;
    };
    std::string out;
    // Each pass prints rows y - 1 and y. Starting at -1 gives two light rows on top. For the
    // smallest code, w = 21, y runs from -1 to 23, which makes 13 text lines and leaves three
    // light rows below; x adds two light columns on each side.
    for (int y = -1; y <= w + 2; y += 2) {
        out += "  ";
        for (int x = -2; x <= w + 1; ++x) {
            bool upper_dark = dark(x, y - 1);
            bool lower_dark = dark(x, y);
            if (!upper_dark && !lower_dark) out += "\u2588";
            else if (!upper_dark && lower_dark) out += "\u2580";
            else if (upper_dark && !lower_dark) out += "\u2584";
            else out += " ";
        }
        out += "\n";
    }
    QRcode_free(code);
    return out;
}

// Splits a six-character code for reading, "123456" into "123 456"; any other length is returned
// unchanged.
std::string format_pairing_code(std::string_view code) {
    if (code.size() == 6) return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
    return std::string(code);
}

// Blanks around the answer, including the line end, are dropped and ASCII letter case is ignored.
// Everything but "y" and "yes" counts as no, an empty line included.
bool is_yes_answer(std::string_view line) {
    while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
    while (!line.empty() && g_ascii_isspace(line.back())) line.remove_suffix(1);
    std::string lower;
    for (char c : line) lower += static_cast<char>(g_ascii_tolower(c));
    return lower == "y" || lower == "yes";
}

}  // namespace glimmerframe::cli

// ---------------------------------------------------------------------------
// Options.

#include <CLI/CLI.hpp>

#include <ostream>

#include "version.h"

namespace glimmerframe::cli {
namespace {

constexpr const char* kAbout = "Desktop receiver for Glimmer Frame: turns a phone camera into a virtual webcam";
// Shown in parse_look's error. It names one word per look, not the aliases, and is separate from
// the table there, so a new look has to be added to both.
constexpr const char* kLookNames = "none, warm, cool, bw, vivid, studio, fade";

// One row of the help. These fields are only printed: def does not set a default, and values does
// not decide what is accepted. parse_args registers the options and compares the words itself, so
// a change to an option must be made in both places.
struct OptionDoc {
    const char* name;        // long name without dashes
    const char* value_name;  // nullptr for a flag
    const char* def;         // default shown in the help
    const char* help;
    std::vector<std::pair<const char*, const char*>> values;  // enum values and their help
};

const std::vector<OptionDoc>& option_docs() {
    static const std::vector<OptionDoc> docs = {
        {"list", nullptr, nullptr, "List phones on the network and exit", {}},
        {"host", "HOST", nullptr, "Connect to this address instead of discovering (IP or IP:PORT)", {}},
        {"phone", "PHONE", nullptr, "Only connect to a phone whose name contains this text", {}},
        {"output", "OUTPUT", "v4l2", "Where the video goes",
         {{"v4l2", "Virtual webcam (v4l2loopback)"},
          {"window", "Preview window, for testing without v4l2loopback"},
          {"null", "Discard video, for headless testing"}}},
        {"device", "DEVICE", "/dev/video10", "v4l2loopback device for `--output v4l2`", {}},
        {"size", "SIZE", "1920x1080", "Virtual camera resolution. Phone video is scaled (letterboxed) to fit", {}},
        {"fps", "FPS", "30", "Frame rate the virtual camera advertises to apps", {}},
        {"hw-decode", nullptr, nullptr, "Decode on the GPU via VA-API (falls back to software if unavailable)", {}},
        {"look", "LOOK", "none", "Colour look for the virtual camera: none, warm, cool, bw, vivid, studio, fade", {}},
        {"background", "BACKGROUND", "off", "Background effect: off or blur (blurs what's behind you)",
         {{"off", "Background left as it is"}, {"blur", "Background blurred"}}},
        {"background-image", "PATH", nullptr,
         "Replace the background with a picture (overrides `--background`). A file path, or `builtin:<id>` for a "
         "built-in one: studio, warm-wall, dusk, ocean, mint",
         {}},
        {"pair", nullptr, nullptr,
         "Pair a phone with this computer: shows a QR code to scan with the Glimmer Frame app. With `--host` or "
         "`--phone`, pairs that phone by comparing a 6-digit code instead",
         {}},
        {"no-mic", nullptr, nullptr, "Don't turn on the phone's microphone or create \"Glimmer Frame Microphone\"", {}},
    };
    return docs;
}

std::string usage_line() { return std::string("Usage: ") + kProgramName + " [OPTIONS]"; }

// The short form puts each option on one line and lists its values in brackets; the long form
// gives every option a block of its own, with the help of each value.
std::string help_text(bool long_form) {
    std::string out = std::string(kAbout) + "\n\n" + usage_line() + "\n\nOptions:\n";
    for (const auto& d : option_docs()) {
        std::string head = std::string("      --") + d.name;
        if (d.value_name) head += std::string(" <") + d.value_name + ">";
        std::string text = d.help;
        if (d.def) text += std::string(" [default: ") + d.def + "]";
        if (!d.values.empty() && !long_form) {
            text += " [possible values: ";
            for (size_t i = 0; i < d.values.size(); ++i) text += (i ? ", " : "") + std::string(d.values[i].first);
            text += "]";
        }
        if (long_form) {
            out += head + "\n          " + text + "\n";
            if (!d.values.empty()) {
                out += "\n          Possible values:\n";
                for (const auto& [v, h] : d.values) out += std::string("          - ") + v + ": " + h + "\n";
            }
            out += "\n";
        } else {
            // Help text starts at column 32. The longest heads, "--background-image <PATH>" and
            // "--background <BACKGROUND>", take 31 columns with their indent and get one space; a
            // head of 32 or more would put its text on the next line.
            if (head.size() < 32) head.resize(32, ' ');
            else head += "\n" + std::string(32, ' ');
            out += head + text + "\n";
        }
    }
    if (long_form) {
        out += "  -h, --help\n          Print help (see a summary with '-h')\n\n";
        out += "  -V, --version\n          Print version\n";
    } else {
        // Padded by hand to the same column: 12 characters plus 20 spaces here, 15 plus 17 in the
        // next line.
        out += std::string("  -h, --help") + std::string(20, ' ') + "Print help (see more with '--help')\n";
        out += std::string("  -V, --version") + std::string(17, ' ') + "Print version\n";
    }
    return out;
}

// Returns 2 so that parse_args can print the error and hand back the status in one statement.
int usage_error(std::ostream& err, const std::string& message) {
    err << "error: " << message << "\n\n" << usage_line() << "\n\nFor more information, try '--help'.\n";
    return 2;
}

// Only for options that take a value, as value_name is null for a flag.
std::string option_shown(const OptionDoc& d) {
    return std::string("--") + d.name + " <" + d.value_name + ">";
}

// The name must be in the table. The callers pass literals, so a miss is a programming error and
// aborts instead of giving a wrong message.
const OptionDoc& doc(const char* name) {
    for (const auto& d : option_docs())
        if (std::strcmp(d.name, name) == 0) return d;
    std::abort();
}

}  // namespace

// Trims the word, lowers its ASCII letters and looks it up, so " B&W " becomes "b&w" and gives
// BlackWhite. The GLib calls that step from character to character expect valid UTF-8, which
// parse_args has checked by then. The error quotes the trimmed, lowered word.
Result<Look> parse_look(std::string_view text) {
    std::string trimmed;
    {
        // Unicode white space around the word is dropped.
        gchar* copy = g_strndup(text.data(), text.size());
        std::string_view v(copy);
        const char* begin = copy;
        const char* end = copy + v.size();
        while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
        // Steps back one whole character at a time and stops at begin, so a text of blanks only
        // ends up empty and is reported as an unknown look.
        while (end > begin) {
            const char* prev = g_utf8_prev_char(end);
            if (!g_unichar_isspace(g_utf8_get_char(prev))) break;
            end = prev;
        }
        trimmed.assign(begin, end);
        g_free(copy);
    }
    for (auto& c : trimmed) c = static_cast<char>(g_ascii_tolower(c));
    struct Word {
        const char* word;
        Look look;
    } static const words[] = {
        {"none", Look::None},         {"off", Look::None},         {"original", Look::None},
        {"warm", Look::Warm},         {"cool", Look::Cool},        {"bw", Look::BlackWhite},
        {"b&w", Look::BlackWhite},    {"mono", Look::BlackWhite},  {"blackwhite", Look::BlackWhite},
        {"black_white", Look::BlackWhite}, {"black-white", Look::BlackWhite},
        {"vivid", Look::Vivid},       {"studio", Look::Studio},    {"fade", Look::Fade},
    };
    for (const auto& w : words)
        if (trimmed == w.word) return w.look;
    return error_from_text("unknown look '" + trimmed + "' (choose from: " + kLookNames + ")");
}

// Returns an Args, or a number when there is nothing to run: 0 after printing help or the version
// to `out`, 2 after a usage error on `err`.
ParsedArgs parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    // Comes first because the parsers below and the messages that quote a value work on UTF-8. It
    // starts at 1, so the program name is not checked.
    for (size_t i = 1; i < argv.size(); ++i)
        if (!is_valid_utf8(argv[i])) return usage_error(err, "invalid UTF-8 was detected in one or more arguments");

    CLI::App app(kAbout, kProgramName);
    // Removes CLI11's own help flag, so that -h and --help can be registered as two separate flags
    // and choose the short or the long text.
    app.set_help_flag();
    app.allow_extras(false);
    bool help_short = false, help_long = false, version = false;
    app.add_flag("-h", help_short);
    app.add_flag("--help", help_long);
    app.add_flag("-V,--version", version);

    Args a;
    // These are read as plain strings and converted after the parse, so that a bad value gets this
    // file's error text. One that was not given stays empty and leaves the default in Args alone.
    std::optional<std::string> output, size, fps, look, background;
    app.add_flag("--list", a.list);
    app.add_option("--host", a.host);
    app.add_option("--phone", a.phone);
    app.add_option("--output", output);
    app.add_option("--device", a.device);
    app.add_option("--size", size);
    app.add_option("--fps", fps);
    app.add_flag("--hw-decode", a.hw_decode);
    app.add_option("--look", look);
    app.add_option("--background", background);
    app.add_option("--background-image", a.background_image);
    app.add_flag("--pair", a.pair);
    app.add_flag("--no-mic", a.no_mic);
    // Each option once, as a user would expect from a value that is not a list.
    for (auto* opt : app.get_options()) opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    // CLI11's parse for a vector takes the arguments from the back, so they must be handed over in
    // reverse order, without the program name.
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        // Help and version win over a usage error later on the line.
        for (const auto& s : argv) {
            // All of argv is searched, because the parse stopped at the error and the flags above
            // may not be set. Whichever of help and version stands first decides.
            if (s == "-h" || s == "--help") {
                out << help_text(s == "--help");
                return 0;
            }
            if (s == "-V" || s == "--version") {
                out << kProgramName << " " << kVersion << "\n";
                return 0;
            }
        }
        return usage_error(err, e.what());
    }
    // With both flags given the long text wins, and help wins over the version.
    if (help_short || help_long) {
        out << help_text(help_long);
        return 0;
    }
    if (version) {
        out << kProgramName << " " << kVersion << "\n";
        return 0;
    }

    // For options with a fixed set of words; the list comes from option_docs, so `--output x` is
    // answered with "[possible values: v4l2, window, null]".
    auto enum_error = [&](const char* name, const std::string& value) {
        const auto& d = doc(name);
        std::string msg = "invalid value '" + value + "' for '" + option_shown(d) + "'\n  [possible values: ";
        for (size_t i = 0; i < d.values.size(); ++i) msg += (i ? ", " : "") + std::string(d.values[i].first);
        msg += "]";
        return usage_error(err, msg);
    };
    // For options with a parser of their own; the parser's error text ends the message.
    auto value_error = [&](const char* name, const std::string& value, const Error& e) {
        return usage_error(err, "invalid value '" + value + "' for '" + option_shown(doc(name)) + "': " + e.to_string());
    };

    // The values are converted in this fixed order, whatever their order on the command line, and
    // the first bad one ends the parse.
    if (output) {
        if (*output == "v4l2") a.output = Output::V4l2;
        else if (*output == "window") a.output = Output::Window;
        else if (*output == "null") a.output = Output::Null;
        else return enum_error("output", *output);
    }
    if (background) {
        if (*background == "off") a.background = BackgroundEffect::Off;
        else if (*background == "blur") a.background = BackgroundEffect::Blur;
        else return enum_error("background", *background);
    }
    if (size) {
        auto r = parse_size(*size);
        if (!r.ok()) return value_error("size", *size, r.error());
        a.size = *r;
    }
    if (fps) {
        auto r = parse_u32(*fps);
        if (!r.ok()) return value_error("fps", *fps, r.error());
        a.fps = *r;
    }
    if (look) {
        auto r = parse_look(*look);
        if (!r.ok()) return value_error("look", *look, r.error());
        a.look = *r;
    }
    return a;
}

// Checks limits that parse_args lets through, as with `--size 0x0`. Zero is tested first, since it
// is even and would pass the next test. Only the width must be even: 1920x1081 passes and
// 1921x1080 does not. 7680x4320 itself is allowed.
Status check_output_format(const Args& args) {
    const auto [w, h] = args.size;
    if (w == 0 || h == 0)
        return error_from_text("the output size " + std::to_string(w) + "x" + std::to_string(h) + " is empty");
    if (w % 2 != 0)
        return error_from_text("the output width must be even, not " + std::to_string(w));
    if (w > 7680 || h > 4320)
        return error_from_text("the output size " + std::to_string(w) + "x" + std::to_string(h) +
                               " is larger than 7680x4320");
    if (args.fps == 0) return error_from_message("the frame rate must be at least 1");
    return {};
}

}  // namespace glimmerframe::cli

#include <sys/stat.h>
#include <unistd.h>

namespace glimmerframe::cli {

namespace {
// The help of background-image lists these ids by hand, so a change here needs the same change
// there.
constexpr const char* kBuiltinIds[] = {"studio", "warm-wall", "dusk", "ocean", "mint"};
constexpr size_t kMaxPicturePath = 4096;
}  // namespace

// A picture wins over the background effect. A built-in one keeps its "builtin:" prefix in the
// result, and a file becomes an absolute path, so it no longer depends on the working directory.
// An empty cwd_in means the directory of the process.
Result<Background> load_background(const Args& args, const std::string& cwd_in) {
    if (!args.background_image) {
        if (args.background == BackgroundEffect::Blur) return Background{Background::Blur{0.6f}};
        return Background{Background::Off{}};
    }
    const std::string& value = *args.background_image;
    constexpr std::string_view prefix = "builtin:";
    // The prefix is tested before any file is looked for, so a file whose name starts with
    // "builtin:" has to be given as "./builtin:name".
    if (value.compare(0, prefix.size(), prefix) == 0) {
        std::string id = value.substr(prefix.size());
        for (const char* known : kBuiltinIds)
            if (id == known) return Background{Background::Image{value}};
        std::string list;
        for (const char* known : kBuiltinIds) list += (list.empty() ? "" : ", ") + std::string(known);
        return error_from_text("unknown built-in background " + id + "; pick one of: " + list);
    }

    std::string path;
    // Must come before value.front(), which needs at least one character; the message uses the
    // system's text for a missing file.
    if (value.empty()) return error_from_text("background image " + value + ": " + std::strerror(ENOENT));
    if (value.front() == '/') {
        path = value;
    } else {
        std::string cwd = cwd_in;
        if (cwd.empty()) {
            char buf[PATH_MAX];
            if (!::getcwd(buf, sizeof buf))
                return error_from_text("background image " + value + ": " + std::strerror(errno));
            cwd = buf;
        }
        std::string rest = value;
        // Drops one leading "./", so "./a.png" in /home/me gives /home/me/a.png; other dots, such
        // as "../", stay in the path. The test on cwd.back() avoids a double slash when the
        // directory is "/".
        if (rest.compare(0, 2, "./") == 0) rest = rest.substr(2);
        path = cwd + (cwd.back() == '/' ? "" : "/") + rest;
    }
    // A longer path would silently become "no background" further on.
    if (path.size() > kMaxPicturePath)
        return error_from_text("background image path is longer than " + std::to_string(kMaxPicturePath) + " bytes");
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a directory, a pipe
    // or a device is refused.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return error_from_text("background image " + path + " does not exist or is not a file");
    // The option's value was checked by parse_args, but the working directory put in front of it
    // may hold other bytes.
    if (!is_valid_utf8(path)) return error_from_text("background image path " + path + " is not valid UTF-8");
    return Background{Background::Image{path}};
}

}  // namespace glimmerframe::cli
