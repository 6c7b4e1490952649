/*
 * Hands out named spdlog loggers that share one set of sinks and one filter, and prepares text for
 * log lines. The shared state sits in one registry behind a mutex: get() makes a logger on first
 * use from the current sinks and levels, and a change of sinks or filter is pushed to the loggers
 * that already exist. When nothing has been set up, the first get() or add_sink() installs a
 * stderr sink. Apart from the registry, escape_control() makes control characters visible and
 * LogThrottle thins out repeated reports.
 */
#include "base/logging.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/text.h"

namespace glimmerframe::logging {
namespace {

// The fields are used with mu held. The map keeps each logger so that later changes can reach it.
struct Registry {
    std::mutex mu;
    LogFilter filter;
    std::vector<spdlog::sink_ptr> sinks;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    bool initialised = false;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
    return *r;
}

constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v";

// Time stamps in UTC, as the "Z" says.
void use_pattern(spdlog::sinks::sink& sink) {
    sink.set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view w) {
    if (w == "error") return spdlog::level::err;
    if (w == "warn") return spdlog::level::warn;
    if (w == "info") return spdlog::level::info;
    if (w == "debug") return spdlog::level::debug;
    if (w == "trace") return spdlog::level::trace;
    if (w == "off") return spdlog::level::off;
    return std::nullopt;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower() is undefined for negative values other than EOF, which a plain char above 0x7f may
    // be, hence the cast.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void ensure_default_sink(Registry& r) {
    // Tests the flag and not whether the list is empty, so set_sinks() with no sinks is respected
    // and brings no default back.
    if (r.initialised) return;
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    use_pattern(*sink);
    r.sinks = {sink};
    r.initialised = true;
}

// Expects r.mu to be held. The loggers are changed in place, so pointers that get() gave out
// earlier follow the new set-up.
void reapply(Registry& r) {
    for (auto& [name, logger] : r.loggers) {
        logger->sinks() = r.sinks;
        logger->set_level(r.filter.level_for(name));
    }
}

}  // namespace

// The longest matching entry wins wherever it stands in the list, and of two equal ones the later,
// because of the >=. A prefix matches whole segments only: "app" covers "app::ui" but not "apple".
// With "info,app=warn,app::ui=debug", the target "app::ui::x" gets debug, "app" gets warn and
// "net" gets info.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    size_t best = 0;
    bool found = false;
    spdlog::level::level_enum level = default_level;
    for (const auto& [prefix, lvl] : entries) {
        bool match = target == prefix ||
                     (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                      target.substr(prefix.size(), 2) == "::");
        if (match && (!found || prefix.size() >= best)) {
            best = prefix.size();
            level = lvl;
            found = true;
        }
    }
    return level;
}

// Never fails: an item such as "app=loud" or "=info" is dropped and the others still count. Level
// names are read in any case, while target names keep theirs. When several bare levels are given,
// the last one becomes the default.
LogFilter parse_log_filter(std::string_view text) {
    LogFilter f;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // Without a further comma the item above took all that was left, so the text becomes empty
        // and the loop ends.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(lower(item))) {
                f.default_level = *lvl;
            } else {
                // A bare target name turns everything on for it.
                f.entries.emplace_back(std::string(item), spdlog::level::trace);
            }
            continue;
        }
        std::string_view name = trim(item.substr(0, eq));
        auto lvl = parse_level(lower(trim(item.substr(eq + 1))));
        if (!name.empty() && lvl) f.entries.emplace_back(std::string(name), *lvl);
    }
    return f;
}

ColorStyle parse_color_style(std::string_view text) {
    std::string s = lower(trim(text));
    if (s == "always") return ColorStyle::Always;
    if (s == "never") return ColorStyle::Never;
    return ColorStyle::Auto;
}

void init_stderr_logging() {
    const char* filter = std::getenv("GLIMMERFRAME_LOG");
    const char* style = std::getenv("GLIMMERFRAME_LOG_STYLE");
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    switch (parse_color_style(style ? style : "auto")) {
        case ColorStyle::Always: mode = spdlog::color_mode::always; break;
        case ColorStyle::Never: mode = spdlog::color_mode::never; break;
        case ColorStyle::Auto: mode = spdlog::color_mode::automatic; break;
    }
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    use_pattern(*sink);
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.initialised = true;
    r.filter = parse_log_filter(filter ? filter : "info");
    r.sinks = {sink};
    reapply(r);
}

void add_sink(spdlog::sink_ptr sink) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Needed before the push: otherwise a later get() would find nothing initialised and overwrite
    // the added sink with the default one.
    ensure_default_sink(r);
    use_pattern(*sink);
    r.sinks.push_back(std::move(sink));
    reapply(r);
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.initialised = true;
    for (auto& s : sinks) use_pattern(*s);
    r.sinks = std::move(sinks);
    reapply(r);
}

void set_filter(LogFilter filter) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.filter = std::move(filter);
    reapply(r);
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.loggers.find(target);
    if (it != r.loggers.end()) return it->second;
    ensure_default_sink(r);
    auto logger = std::make_shared<spdlog::logger>(target, r.sinks.begin(), r.sinks.end());
    logger->set_level(r.filter.level_for(target));
    // Warnings and errors are written out at once, so they do not wait in a buffer if the program
    // dies soon after.
    logger->flush_on(spdlog::level::warn);
    r.loggers.emplace(target, logger);
    return logger;
}

namespace {

// Code points a terminal acts on: C1 controls (U+009B alone starts an escape
// sequence) and the bidirectional overrides and isolates, which reorder
// what is shown.
bool is_hidden_control(char32_t c) {
    return (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// The text is bounded before it is escaped, so the output can be longer than the bounded text: a
// tab becomes two characters and the byte 0x1b becomes four.
std::string escape_control(std::string_view raw, std::size_t max_chars) {
    const std::string text = bound_text(raw, max_chars);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t len = 0;
            const char32_t cp = decode_utf8(text, i, len);
            // U+FFFD can stand for bad bytes or be a real character of the text. Only when the
            // bytes are not its own encoding, EF BF BD, are they spelled out one by one, as in
            // \xff.
            const bool invalid = cp == 0xfffd && text.compare(i, len, "\xEF\xBF\xBD") != 0;
            if (invalid) {
                for (std::size_t k = i; k < i + len; ++k)
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[k]));
            } else if (is_hidden_control(cp)) {
                out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(cp));
            } else {
                out.append(text, i, len);
            }
            i += len;
            continue;
        }
        ++i;
        // Doubled so that a backslash followed by "n" in the input can be told from an escaped
        // line break.
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += fmt::format("\\x{:02x}", c);
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Counts each call and returns the count only when a report is due. The first call returns 1 at
// once; with an interval of 10 s, calls 2, 5 and 11 s after it return nothing, nothing and 3. No
// timer runs, so calls held back since the last report show up only with a later call.
std::optional<std::uint64_t> LogThrottle::hit() {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    ++held_;
    if (last_report_ && now - *last_report_ < interval_) return std::nullopt;
    last_report_ = now;
    std::uint64_t count = held_;
    held_ = 0;
    return count;
}

}  // namespace glimmerframe::logging
