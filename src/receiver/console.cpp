#include "receiver/console.h"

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

std::string unicode_lower(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = lowered ? lowered : "";
    g_free(lowered);
    return out;
}

namespace {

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
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        std::string_view inside = text.substr(1, close - 1);
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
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
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto a = parse_ipv4(std::string(text.substr(0, colon)));
    auto port = parse_port(text.substr(colon + 1));
    if (!a || !port) return std::nullopt;
    return SocketAddress::v4(*a, *port);
}

}  // namespace

Result<SocketAddress> parse_host(std::string_view text) {
    if (auto sa = parse_socket_address(text)) return *sa;
    std::string s(text);
    if (auto a = parse_ipv4(s)) return SocketAddress::v4(*a, kDefaultPort);
    if (auto a = parse_ipv6(s)) return SocketAddress::v6(*a, kDefaultPort);
    return error_from_text("not an IP address or IP:port: " + s);
}

std::string draw_qr_code(std::string_view text) {
    std::string data(text);
    // Mixed segment modes keep the bit stream short, so the version stays small.
    QRcode* code = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
        // The pairing link is far below the capacity of the largest version.
        g_error("a pairing link fits in a QR code");
    }
    const int w = code->width;
    auto dark = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= w) return false;
        return (code->data[y * w + x] & 1) != 0;
    };
    std::string out;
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

std::string format_pairing_code(std::string_view code) {
    if (code.size() == 6) return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
    return std::string(code);
}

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

#include "base/version.h"

namespace glimmerframe::cli {
namespace {

constexpr const char* kAbout = "Desktop receiver for Glimmer Frame: turns a phone camera into a virtual webcam";
constexpr const char* kLookNames = "none, warm, cool, bw, vivid, studio, fade";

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
            if (head.size() < 32) head.resize(32, ' ');
            else head += "\n" + std::string(32, ' ');
            out += head + text + "\n";
        }
    }
    if (long_form) {
        out += "  -h, --help\n          Print help (see a summary with '-h')\n\n";
        out += "  -V, --version\n          Print version\n";
    } else {
        out += std::string("  -h, --help") + std::string(20, ' ') + "Print help (see more with '--help')\n";
        out += std::string("  -V, --version") + std::string(17, ' ') + "Print version\n";
    }
    return out;
}

int usage_error(std::ostream& err, const std::string& message) {
    err << "error: " << message << "\n\n" << usage_line() << "\n\nFor more information, try '--help'.\n";
    return 2;
}

std::string option_shown(const OptionDoc& d) {
    return std::string("--") + d.name + " <" + d.value_name + ">";
}

const OptionDoc& doc(const char* name) {
    for (const auto& d : option_docs())
        if (std::strcmp(d.name, name) == 0) return d;
    std::abort();
}

}  // namespace

Result<Look> parse_look(std::string_view text) {
    std::string trimmed;
    {
        // Unicode white space around the word is dropped.
        gchar* copy = g_strndup(text.data(), text.size());
        std::string_view v(copy);
        const char* begin = copy;
        const char* end = copy + v.size();
        while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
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

ParsedArgs parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    for (size_t i = 1; i < argv.size(); ++i)
        if (!is_valid_utf8(argv[i])) return usage_error(err, "invalid UTF-8 was detected in one or more arguments");

    CLI::App app(kAbout, kProgramName);
    app.set_help_flag();
    app.allow_extras(false);
    bool help_short = false, help_long = false, version = false;
    app.add_flag("-h", help_short);
    app.add_flag("--help", help_long);
    app.add_flag("-V,--version", version);

    Args a;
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
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        // Help and version win over a usage error later on the line.
        for (const auto& s : argv) {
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
    if (help_short || help_long) {
        out << help_text(help_long);
        return 0;
    }
    if (version) {
        out << kProgramName << " " << kVersion << "\n";
        return 0;
    }

    auto enum_error = [&](const char* name, const std::string& value) {
        const auto& d = doc(name);
        std::string msg = "invalid value '" + value + "' for '" + option_shown(d) + "'\n  [possible values: ";
        for (size_t i = 0; i < d.values.size(); ++i) msg += (i ? ", " : "") + std::string(d.values[i].first);
        msg += "]";
        return usage_error(err, msg);
    };
    auto value_error = [&](const char* name, const std::string& value, const Error& e) {
        return usage_error(err, "invalid value '" + value + "' for '" + option_shown(doc(name)) + "': " + e.to_string());
    };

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
constexpr const char* kBuiltinIds[] = {"studio", "warm-wall", "dusk", "ocean", "mint"};
constexpr size_t kMaxPicturePath = 4096;
}  // namespace

Result<Background> load_background(const Args& args, const std::string& cwd_in) {
    if (!args.background_image) {
        if (args.background == BackgroundEffect::Blur) return Background{Background::Blur{0.6f}};
        return Background{Background::Off{}};
    }
    const std::string& value = *args.background_image;
    constexpr std::string_view prefix = "builtin:";
    if (value.compare(0, prefix.size(), prefix) == 0) {
        std::string id = value.substr(prefix.size());
        for (const char* known : kBuiltinIds)
            if (id == known) return Background{Background::Image{value}};
        std::string list;
        for (const char* known : kBuiltinIds) list += (list.empty() ? "" : ", ") + std::string(known);
        return error_from_text("unknown built-in background " + id + "; pick one of: " + list);
    }

    std::string path;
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
        if (rest.compare(0, 2, "./") == 0) rest = rest.substr(2);
        path = cwd + (cwd.back() == '/' ? "" : "/") + rest;
    }
    // A longer path would silently become "no background" further on.
    if (path.size() > kMaxPicturePath)
        return error_from_text("background image path is longer than " + std::to_string(kMaxPicturePath) + " bytes");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return error_from_text("background image " + path + " does not exist or is not a file");
    if (!is_valid_utf8(path)) return error_from_text("background image path " + path + " is not valid UTF-8");
    return Background{Background::Image{path}};
}

}  // namespace glimmerframe::cli

// ---------------------------------------------------------------------------
// Console.

#include <poll.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/logging.h"
#include "link/tls.h"

namespace glimmerframe::cli {
namespace {

constexpr uint8_t kKeyFrameRequest = 18;

// Text from the phone never reaches the terminal with control characters.
std::string safe(std::string_view text) { return logging::escape_control(text); }

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string current;
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        if (!next) next = end;
        gunichar c = g_utf8_get_char_validated(p, next - p);
        if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_unichar_isspace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(p, next);
        }
        p = next;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Rust-like plain decimal: shortest digits, no exponent.
std::string plain_number(double v) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(v);
    return std::string(buf, ptr);
}

std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string pad_right(const std::string& text, size_t columns) {
    size_t chars = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
                       ? static_cast<size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())))
                       : text.size();
    return chars >= columns ? text : text + std::string(columns - chars, ' ');
}

Result<double> parse_float(std::string_view text) {
    // Decimal numbers, "inf" and "nan" as a float parser would take them.
    std::string s(text);
    if (s.empty()) return error_from_message("cannot parse float from empty string");
    const char* begin = s.c_str();
    if (*begin == '+') ++begin;
    double v = 0;
    auto [ptr, ec] = std::from_chars(begin, s.c_str() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        v = (*begin == '-') ? -HUGE_VAL : HUGE_VAL;
        return v;
    }
    if (ec != std::errc() || ptr != s.c_str() + s.size() || (begin != s.c_str() && *begin == '-'))
        return error_from_message("invalid float literal");
    return v;
}

uint64_t mbps_to_bits(double mbps) {
    double bits = mbps * 1'000'000.0;
    if (std::isnan(bits) || bits <= 0) return 0;
    if (bits >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(bits);
}

void print_status(const SessionShared& session, std::ostream& out) {
    SessionStatus st = session.status_copy();
    if (st.hello)
        out << "phone:   " << safe(st.hello->name) << " (" << safe(st.hello->app) << " " << safe(st.hello->app_version)
            << ")\n";
    if (st.state) {
        const State& s = *st.state;
        std::string lens = s.camera;
        for (const auto& c : st.capabilities.cameras)
            if (c.id == s.camera) {
                lens = c.name;
                break;
            }
        out << "camera:  " << safe(lens) << "  " << s.width << "x" << s.height << " @ " << s.fps << " fps  "
            << safe(s.codec) << "  " << fixed1(static_cast<double>(s.bitrate) / 1'000'000.0) << " Mbps  zoom "
            << fixed1(s.zoom) << "x\n";
        out << "device:  thermal " << safe(s.thermal) << "  battery "
            << (s.battery ? plain_number(*s.battery * 100.0) + "%" : std::string("?"))
            << (s.charging ? " (charging)" : "") << "\n";
    }
    if (st.capabilities.audio) {
        std::string mic = "off";
        if (st.state && st.state->audio) mic = "on";
        else if (st.state && st.state->mic_permission == "denied") mic = "off (permission denied on the phone)";
        out << "mic:     " << mic << "  " << session.audio_packets.load() << " chunks received\n";
    }
    if (st.rtt_ms) out << "network: " << fixed1(*st.rtt_ms) << " ms round trip\n";
    out << "frames:  " << session.frames.load() << " received, " << session.dropped.load()
        << " skipped waiting for keyframe\n";
}

Status send_request(SessionShared& session, const CameraRequest& request) {
    return write_camera_request(*session.link, request);
}

Status console_command(SessionShared& session, const std::string& cmd, const std::optional<std::string>& arg,
                       std::ostream& out, bool& unknown) {
    CameraRequest req;
    if (cmd == "status" && !arg) {
        print_status(session, out);
        return {};
    }
    if (cmd == "status") {
        print_status(session, out);
        return {};
    }
    if (cmd == "lens") {
        SessionStatus st = session.status_copy();
        const auto& cams = st.capabilities.cameras;
        if (!arg) {
            for (size_t i = 0; i < cams.size(); ++i) {
                bool current = st.state && st.state->camera == cams[i].id;
                out << (current ? "*" : " ") << " " << (i + 1) << "  " << pad_right(safe(cams[i].name), 12) << " "
                    << safe(cams[i].position) << " (" << safe(cams[i].lens) << ")\n";
            }
            return {};
        }
        std::optional<std::string> id;
        auto n = parse_unsigned<uint64_t>(*arg);
        if (n.ok()) {
            if (*n == 0 || *n > cams.size()) return error_from_text("no lens #" + std::to_string(*n));
            id = cams[*n - 1].id;
        } else {
            std::string want = unicode_lower(*arg);
            for (const auto& c : cams)
                if (unicode_lower(c.name).find(want) != std::string::npos) {
                    id = c.id;
                    break;
                }
            if (!id)
                for (const auto& c : cams)
                    if (unicode_lower(c.lens).find(want) != std::string::npos) {
                        id = c.id;
                        break;
                    }
            if (!id) return error_from_text("no lens matching `" + *arg + "`");
        }
        req.camera = *id;
        return send_request(session, req);
    }
    if (cmd == "res") {
        if (!arg) {
            SessionStatus st = session.status_copy();
            if (!st.state) return error_from_message("no state from phone yet");
            const Camera* cam = nullptr;
            for (const auto& c : st.capabilities.cameras)
                if (c.id == st.state->camera) {
                    cam = &c;
                    break;
                }
            if (!cam) return error_from_message("current lens not in capabilities");
            for (const auto& f : cam->formats) {
                bool current = f.width == st.state->width && f.height == st.state->height;
                out << (current ? "*" : " ") << " " << f.width << "x" << f.height << "  fps: ";
                for (size_t i = 0; i < f.fps.size(); ++i) out << (i ? ", " : "") << f.fps[i];
                out << "\n";
            }
            return {};
        }
        GF_TRY(VideoSize size, parse_size(*arg));
        req.width = size.width;
        req.height = size.height;
        return send_request(session, req);
    }
    if (cmd == "key" && !arg) return write_frame(*session.link, kKeyFrameRequest, std::string_view{});
    if (cmd == "key") return write_frame(*session.link, kKeyFrameRequest, std::string_view{});
    if (!arg) {
        unknown = true;
        return {};
    }
    if (cmd == "fps") {
        GF_TRY(uint32_t fps, parse_u32(*arg));
        req.fps = fps;
    } else if (cmd == "codec") {
        if (*arg != "h264" && *arg != "hevc") {
            unknown = true;
            return {};
        }
        req.codec = *arg;
    } else if (cmd == "bitrate") {
        GF_TRY(double mbps, parse_float(*arg));
        req.bitrate = mbps_to_bits(mbps);
    } else if (cmd == "zoom") {
        GF_TRY(double zoom, parse_float(*arg));
        req.zoom = zoom;
    } else if (cmd == "torch" || cmd == "mirror" || cmd == "stab" || cmd == "mic") {
        GF_TRY(bool on, parse_on_off(*arg));
        if (cmd == "torch") req.torch = on;
        else if (cmd == "mirror") req.mirror = on;
        else if (cmd == "stab") req.stabilization = on;
        else req.audio = on;
    } else {
        unknown = true;
        return {};
    }
    return send_request(session, req);
}

}  // namespace

void run_console_line(LinkSlot& slot, std::string_view line, std::ostream& out, const std::function<void()>& quit) {
    auto words = split_words(line);
    if (words.empty()) return;
    const std::string& cmd = words[0];
    if (cmd == "?" || cmd == "help") {
        out << kConsoleHelp << "\n";
        return;
    }
    if (cmd == "q" || cmd == "quit" || cmd == "exit") {
        out.flush();
        quit();
        return;
    }
    std::shared_ptr<SessionShared> session = slot.get();
    if (!session) {
        out << "no phone connected\n";
        return;
    }
    std::optional<std::string> arg;
    if (words.size() > 1) arg = words[1];
    bool unknown = false;
    Status s = console_command(*session, cmd, arg, out, unknown);
    if (unknown) {
        out << "unknown command or missing argument; type `help`\n";
    } else if (!s.ok()) {
        out << s.error().text() << "\n";
    }
    out.flush();
}

void console_loop(LinkSlot& slot, std::istream& in, std::ostream& out, const std::function<void()>& quit) {
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) return;
        run_console_line(slot, line, out, quit);
    }
}

void spawn_console(std::shared_ptr<LinkSlot> slot) {
    std::thread([slot] {
        console_loop(*slot, std::cin, std::cout, [] {
            std::cout.flush();
            std::_Exit(0);
        });
    }).detach();
}

}  // namespace glimmerframe::cli

// ---------------------------------------------------------------------------
// Terminal pairing.

namespace glimmerframe::cli {

namespace {
std::shared_ptr<spdlog::logger> cli_log() { return logging::get("glimmerframe"); }
}  // namespace

QrPairing pair_by_qr(const Identity& identity, std::ostream& out) {
    QrPairing pairing = start_qr_pairing(identity.fingerprint, host_name());
    out << "\nScan this with the Glimmer Frame app on your phone (Settings > Pair with a computer):\n\n"
        << draw_qr_code(pairing.link) << "\n";
    out.flush();
    cli_log()->info("waiting for a phone to scan the code (valid for {} minutes)",
                    std::chrono::duration_cast<std::chrono::minutes>(kQrPairingLifetime).count());
    return pairing;
}

void confirm_pairing_code(std::shared_ptr<PairingPrompt> prompt, int in_fd, std::ostream& out) {
    auto over = [&](const PairingPromptState& s) { return s.finished || s.answer != PairingAnswer::None; };
    while (true) {
        PairingPromptState state = pairing_prompt_snapshot(*prompt);
        if (over(state)) return;
        if (state.code) {
            out << "\n  Pairing code:  " << format_pairing_code(*state.code) << "\n"
                << "\nDoes the phone show the same code? Tap Pair on the phone, then type y and Enter here.\n";
            out.flush();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read one line, but give up once the session has ended.
    std::string line;
    bool yes = false;
    while (true) {
        pollfd p{in_fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) {
            if (over(pairing_prompt_snapshot(*prompt))) return;
            continue;
        }
        char c;
        ssize_t n = ::read(in_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input: no
        if (c == '\n') {
            yes = is_valid_utf8(line) && is_yes_answer(line);
            break;
        }
        line += c;
        if (line.size() > 4096) break;
    }
    answer_pairing(*prompt, yes);
}

// ---------------------------------------------------------------------------
// Connect loop.

std::optional<FoundPhone> choose_phone(const std::vector<FoundPhone>& phones, LoopState& state,
                                       const std::optional<std::string>& phone_filter, const Identity& identity) {
    std::string filter = phone_filter ? unicode_lower(*phone_filter) : std::string();
    auto matches = [&](const FoundPhone& p) {
        return !phone_filter || unicode_lower(p.name).find(filter) != std::string::npos;
    };
    auto paired = [&](const FoundPhone& p) {
        return p.fingerprint && is_paired(*identity.paired_phones, *p.fingerprint);
    };
    std::string qr_id = state.qr ? qr_pairing_id(state.qr->secret) : std::string();
    // While the pairing is pending, an expired link is answered by no one.
    bool qr_open = state.qr && (!state.pair || std::chrono::steady_clock::now() < state.qr->deadline);
    for (const auto& p : phones) {
        bool fits;
        if (state.qr_alone) fits = qr_open && p.pair && *p.pair == qr_id;
        else if (state.pair) fits = matches(p) && p.version == 2;
        else fits = matches(p) && p.version == 2 && paired(p);
        if (fits) return p;
    }
    for (const auto& p : phones) {
        if (!matches(p)) continue;
        if (std::find(state.reported_phones.begin(), state.reported_phones.end(), p.name) !=
            state.reported_phones.end())
            continue;
        state.reported_phones.push_back(p.name);
        if (p.version != 2) {
            cli_log()->warn("{} has an older Glimmer Frame app; update it on the phone", safe(p.name));
        } else if (!state.qr_alone && !paired(p)) {
            cli_log()->warn("{} isn't paired with this computer; run `glimmerframe-receiver --pair`", safe(p.name));
        }
    }
    return std::nullopt;
}

std::string error_long_form(const Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: " + error.text();
    if (chain.size() > 1) {
        out += "\n\nCaused by:";
        if (chain.size() == 2) {
            out += "\n    " + chain[1];
        } else {
            for (size_t i = 1; i < chain.size(); ++i) {
                char num[32];
                std::snprintf(num, sizeof num, "%5zu", i - 1);
                out += std::string("\n") + num + ": " + chain[i];
            }
        }
    }
    return out + "\n";
}

}  // namespace glimmerframe::cli

// ---------------------------------------------------------------------------
// Start-up and the connect loop.

#include <gst/gst.h>
#include <sys/stat.h>

#include <filesystem>

#include "media/audio/pipe_source.h"
#include "media/effects.h"
#include "records/folders.h"
#include "media/output.h"
#include "base/process.h"

namespace glimmerframe::cli {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void exit_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

// A GStreamer layout shipped beside the executable wins over the system's.
void use_private_gstreamer_layout() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return;
    fs::path dir = exe.parent_path();
    fs::path plugins = dir / "gstreamer" / "plugins";
    if (!fs::is_directory(plugins, ec)) return;
    ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.c_str(), 1);
    fs::path scanner = dir / "gst-plugin-scanner";
    if (fs::exists(fs::symlink_status(scanner, ec))) ::setenv("GST_PLUGIN_SCANNER_1_0", scanner.c_str(), 1);
    auto runtime = runtime_dir();
    if (runtime.ok()) ::setenv("GST_REGISTRY_1_0", (*runtime / "gstreamer-registry.bin").c_str(), 1);
}

Status list_phones(const Identity& identity) {
    GF_TRY(auto phones, find_phones());
    if (phones.empty()) {
        std::cout << "No phones found. Is the Glimmer Frame app open and on the same Wi-Fi?\n";
        return {};
    }
    for (const auto& p : phones) {
        const char* status = p.version != 2 ? "app too old: update it"
                             : (p.fingerprint && is_paired(*identity.paired_phones, *p.fingerprint))
                                 ? "paired"
                                 : "not paired: run with --pair";
        std::cout << safe(p.name) << "  " << p.address.to_string() << "  (" << status << ")\n";
    }
    std::cout.flush();
    return {};
}

void sleep_for_exactly(std::chrono::steady_clock::duration d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

struct Startup {
    Args args;
    std::shared_ptr<const Identity> identity;
    std::shared_ptr<OutputPipeline> output;
    std::shared_ptr<LinkSlot> slot;
    std::shared_ptr<PipeSource> microphone;
};

Status connect_loop(Startup& s, LoopState& state) {
    while (true) {
        SocketAddress address;
        std::string name;
        std::optional<std::string> id;
        if (s.args.host) {
            GF_TRY(address, parse_host(*s.args.host));
            name = address.to_string();
        } else {
            if (state.search_line_due) cli_log()->info("searching for phones on the network...");
            GF_TRY(auto phones, find_phones());
            // An expired pairing link is never answered.
            if (state.qr_alone && state.pair && state.qr &&
                std::chrono::steady_clock::now() >= state.qr->deadline) {
                cli_log()->warn("the pairing code expired; run `glimmerframe-receiver --pair` again for a new one");
                exit_now(1);
            }
            auto chosen = choose_phone(phones, state, s.args.phone, *s.identity);
            if (!chosen) {
                state.search_line_due = false;
                continue;
            }
            cli_log()->info("found {} at {}", safe(chosen->name), chosen->address.to_string());
            address = chosen->address;
            name = chosen->name;
            id = chosen->id;
        }

        auto prompt = std::make_shared<PairingPrompt>();
        SessionContext ctx;
        ctx.name = name;
        ctx.id = id;
        if (state.pair && state.qr_alone && state.qr) {
            ctx.pairing = PairingMode::qr(state.qr->secret);
        } else if (state.pair) {
            std::thread([prompt] { confirm_pairing_code(prompt, STDIN_FILENO, std::cout); }).detach();
            ctx.pairing = PairingMode::code(prompt);
        } else {
            ctx.pairing = PairingMode::not_asked();
        }
        ctx.identity = s.identity;
        ctx.microphone = s.microphone;
        ctx.hw_decode = s.args.hw_decode;
        ctx.mic_wanted = !s.args.no_mic;
        ctx.on_notice = [](const std::string& text) { cli_log()->warn("{}", text); };

        Status result = run_session(address, s.output, ctx, *s.slot);
        if (!result.ok()) {
            const Error& e = result.error();
            if (e.is(ErrorKind::PairingFailed)) {
                cli_log()->warn("{}", e.text());
                exit_now(1);
            } else if (e.is(ErrorKind::NotPaired)) {
                cli_log()->warn("{}; run `glimmerframe-receiver --pair` to pair it", e.text());
                if (s.args.host) exit_now(1);
            } else {
                cli_log()->warn("{}", e.to_string());
            }
        } else {
            cli_log()->warn("phone session ended");
        }
        answer_pairing(*prompt, false);
        state.pair = false;
        state.search_line_due = true;
        sleep_for_exactly(std::chrono::seconds(2));
    }
}

Status run(int argc, char** argv) {
    // 1. Logger.
    logging::init_stderr_logging();
    // 2. Options.
    std::vector<std::string> words(argv, argv + argc);
    auto parsed = parse_args(words, std::cout, std::cerr);
    if (auto* status = std::get_if<int>(&parsed)) exit_now(*status);
    Startup s;
    s.args = std::get<Args>(parsed);
    const Args& args = s.args;
    GF_TRY_VOID(check_output_format(args));

    // 3, 4. GStreamer.
    use_private_gstreamer_layout();
    GError* gerr = nullptr;
    if (!gst_init_check(nullptr, nullptr, &gerr)) {
        std::string msg = gerr ? gerr->message : "could not start GStreamer";
        if (gerr) g_error_free(gerr);
        return error_from_text(msg);
    }

    // 5. Identity.
    GF_TRY(s.identity, load_identity());

    // 6. --list.
    if (args.list) {
        GF_TRY_VOID(list_phones(*s.identity));
        exit_now(0);
    }

    // 7. The loopback device must exist.
    if (args.output == Output::V4l2) {
        struct stat st {};
        if (::stat(args.device.c_str(), &st) != 0)
            return error_from_text(args.device + " does not exist. Load v4l2loopback first:\n  " + setup_command());
    }

    // 8, 9. Background and effect tables.
    GF_TRY(Background background, load_background(args));
    Effects effects;
    effects.look = args.look;
    effects.background = sanitize_background(background);
    auto live = make_live_effects(effects);

    // 10-13. Output pipeline, sink, idle pictures and keeper.
    OutputTarget target = args.output == Output::V4l2     ? OutputTarget::v4l2(args.device)
                          : args.output == Output::Window ? OutputTarget::window()
                                                          : OutputTarget::null();
    GF_TRY(s.output, start_output_pipeline(target, args.size.width, args.size.height, args.fps, nullptr, live));
    if (args.output == Output::V4l2)
        cli_log()->info("virtual camera ready on {} ({}x{})", args.device, args.size.width, args.size.height);
    else
        cli_log()->info("output ready ({}x{})", args.size.width, args.size.height);

    // 14, 15. Link slot and console.
    s.slot = std::make_shared<LinkSlot>();
    if (!args.pair) {
        spawn_console(s.slot);
        cli_log()->info("type `help` for commands");
    }

    // 16. Virtual microphone.
    if (!args.no_mic) {
        auto mic = create_virtual_microphone();
        if (mic.ok()) s.microphone = *mic;
        else cli_log()->warn("no virtual microphone: {}", mic.error().to_string());
    }

    // 18. QR pairing flow.
    LoopState state;
    state.pair = args.pair;
    state.qr_alone = args.pair && !args.host && !args.phone;
    if (state.qr_alone) state.qr = pair_by_qr(*s.identity, std::cout);

    // 19. The connect loop.
    return connect_loop(s, state);
}

}  // namespace

int cli_main(int argc, char** argv) {
    ignore_sigpipe();
    Status s = run(argc, argv);
    if (s.ok()) return 0;
    std::cout.flush();
    std::cerr << error_long_form(s.error());
    std::cerr.flush();
    return 1;
}

}  // namespace glimmerframe::cli
