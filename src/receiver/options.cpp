/*
 * Turns the command line into an Args value, or into an exit status once help, version or an error
 * has been printed. parse_args first has canonical_words split and check the words, then lets
 * CLI11 store them, and last converts the options that are more than plain text. The table in
 * option_docs feeds the help and the word check, while CLI11 has its own registrations in
 * parse_args, so an option has to be entered in both places.
 */
#include "receiver/options.h"

#include <CLI/CLI.hpp>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ostream>

#include "base/logging.h"
#include "base/version.h"

namespace glimmerframe::cli {

std::shared_ptr<spdlog::logger> cli_log() { return logging::get("glimmerframe"); }

// The length is passed along, so the view needs no terminating zero. GLib returns a new buffer,
// which is copied and released here; a null result becomes an empty string.
std::string unicode_lower(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = lowered ? lowered : "";
    g_free(lowered);
    return out;
}

Result<VideoSize> parse_size(std::string_view text) {
    // The lower-cased copy serves the named sizes only, so "4K" and "1080P" match. The WxH form is
    // cut from the original text at the first x or X: "1920X1080" splits at index 4 into "1920"
    // and "1080", and "1x2x3" leaves "2x3" as the height, which is not a number. Zero and
    // oversized values are left for check_output_format.
    std::string lower = unicode_lower(text);
    if (lower == "4k" || lower == "2160p") return VideoSize{3840, 2160};
    if (lower == "1080p") return VideoSize{1920, 1080};
    if (lower == "720p") return VideoSize{1280, 720};
    size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos) return Error::message("expected WxH, e.g. 1920x1080");
    GF_TRY(uint32_t width, parse_u32(text.substr(0, x)));
    GF_TRY(uint32_t height, parse_u32(text.substr(x + 1)));
    return VideoSize{width, height};
}

namespace {

constexpr const char* kAbout = "Desktop receiver for Glimmer Frame: turns a phone camera into a virtual webcam";
constexpr const char* kLookNames = "none, warm, cool, bw, vivid, studio, fade";

// A null value_name makes the option a flag both in the help and in canonical_words, and values
// fills the lists of possible values in the help and in enum_error. def is display text only: the
// default in force is the one in Args, and the words accepted for an enum are compared in
// parse_args, so a change to either has to be made there too.
struct OptionDoc {
    const char* name;        // long name without dashes
    const char* value_name;  // nullptr for a flag
    const char* def;         // default shown in the help
    const char* help;
    std::vector<std::pair<const char*, const char*>> values;  // enum values and their help
};

// Built on the first call and kept until the process ends, so the pointers and references that
// find and doc hand out stay valid. The row order is the order of the help.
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
            // The text column starts after 32 characters. The head of --background-image is 31
            // long, indent included, and gets one space; a head of 32 or more would leave no gap,
            // so its text moves to the next line.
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

// For names written in the code, not typed by the user: a name without a row ends the process,
// where find in canonical_words returns null.
const OptionDoc& doc(const char* name) {
    for (const auto& d : option_docs())
        if (std::strcmp(d.name, name) == 0) return d;
    std::abort();
}

// The words as CLI11 should see them, or the usage error. CLI11 would take
// a following option as a value, read "--host=" as "--host" and take a
// value for a flag; here "--name=value" becomes two words, a value option
// must be followed by a word that is not an option, and a flag takes none.
std::variant<std::vector<std::string>, std::string> canonical_words(const std::vector<std::string>& argv) {
    auto find = [](std::string_view name) -> const OptionDoc* {
        for (const auto& d : option_docs())
            if (name == d.name) return &d;
        return nullptr;
    };
    auto is_flag = [&](std::string_view name) {
        const OptionDoc* d = find(name);
        return name == "help" || name == "version" || (d && !d->value_name);
    };
    // A lone "-" counts as a value, but "-5" counts as an option, so "--fps -5" is reported as a
    // missing value.
    auto looks_like_option = [](const std::string& w) { return w.size() > 1 && w[0] == '-'; };
    std::vector<std::string> words;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& w = argv[i];
        // From here on the words are copied as typed, the "--" included, so CLI11 sees where the
        // options end and nothing after it is split at '='.
        if (w == "--") {
            words.insert(words.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
            break;
        }
        if (w.rfind("--", 0) != 0) {
            words.push_back(w);
            continue;
        }
        size_t eq = w.find('=');
        // Only the first '=' splits: in "--host=a=b" it is at index 6, so the name is the 4
        // characters "host" and the value is "a=b".
        std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionDoc* d = find(name);
        if (eq != std::string::npos) {
            if (is_flag(name))
                return "unexpected value '" + w.substr(eq + 1) + "' for '--" + name + "' found; no more were expected";
            if (d) {
                words.push_back("--" + name);
                words.push_back(w.substr(eq + 1));
            } else {
                words.push_back(w);  // unknown: CLI11 reports it as typed
            }
            continue;
        }
        words.push_back(w);
        if (d && d->value_name) {
            // The bounds test comes first, so argv[i + 1] is read only when it exists. Taking the
            // value with ++i keeps the loop from handling it again as a word of its own.
            if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]))
                return "a value is required for '" + option_shown(*d) + "' but none was supplied";
            words.push_back(argv[++i]);
        }
    }
    return words;
}

}  // namespace

Result<Look> parse_look(std::string_view text) {
    std::string trimmed(trim(text));  // Unicode white space around the word is dropped
    // Only ASCII letters change; the bytes of other characters stay as they are. " B&W " becomes
    // "b&w" and gives BlackWhite, and the error below quotes this trimmed, lower-cased word.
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
    return Error::message("unknown look '" + trimmed + "' (choose from: " + kLookNames + ")");
}

ParsedArgs parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    // Index 0 is the program name. This check runs before the others, so it wins even over --help,
    // and the messages below quote only valid UTF-8.
    for (size_t i = 1; i < argv.size(); ++i)
        if (!is_valid_utf8(argv[i])) return usage_error(err, "invalid UTF-8 was detected in one or more arguments");

    CLI::App app(kAbout, kProgramName);
    // Called without a name, this removes CLI11's built-in help option, which leaves -h and --help
    // free to be two flags with different texts.
    app.set_help_flag();
    app.allow_extras(false);
    bool help_short = false, help_long = false, version = false;
    app.add_flag("-h", help_short);
    app.add_flag("--help", help_long);
    app.add_flag("-V,--version", version);

    Args a;
    // Kept as text so that conversion, with its own messages, happens after help and version have
    // had their turn. An option that was not given stays empty and leaves the default in Args
    // untouched.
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

    std::optional<std::string> problem;
    auto words = canonical_words(argv);
    if (auto* message = std::get_if<std::string>(&words)) {
        problem = *message;
    } else {
        auto& args = std::get<std::vector<std::string>>(words);
        // CLI11 takes the words of a vector from its back, so they must be handed over in reverse
        // order.
        std::reverse(args.begin(), args.end());
        try {
            app.parse(args);
        } catch (const CLI::ParseError& e) {
            problem = e.what();
        }
    }
    // The flags may not be set when parsing has failed, so the raw words are searched and the
    // first match decides: "-V -h --bad" prints the version, while "-V -h" parses well and prints
    // the help further down.
    if (problem) {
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
        return usage_error(err, *problem);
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

    // The conversions run in this fixed order, whatever the order on the command line, and the
    // first bad value ends parsing with status 2. Output and background words must match exactly,
    // so "V4L2" is refused, while sizes and looks ignore case.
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
    // Zero passes here and is refused by check_output_format when the outputs start.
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

}  // namespace glimmerframe::cli
