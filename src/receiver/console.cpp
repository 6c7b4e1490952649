/*
 * Turns lines typed at the terminal into reports on the current session or requests to the phone.
 * console_loop reads a line and run_console_line splits it, answers help and quit itself, and
 * passes the rest to console_command with the session taken from the LinkSlot. Commands that show
 * something work on a copy of the session's status; those that change a setting fill in a
 * CameraRequest and end in send_request. A failed command becomes one line of output and does not
 * end the loop.
 */
#include "receiver/console.h"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "link/session.h"
#include "link/tls.h"
#include "receiver/options.h"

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
    "  quit";

// The comparison is exact and case-sensitive, so "On" gives the error.
Result<bool> parse_on_off(std::string_view text) {
    if (text == "on" || text == "yes" || text == "true" || text == "1") return true;
    if (text == "off" || text == "no" || text == "false" || text == "0") return false;
    return Error::message("expected on or off");
}

namespace {

// Text from the phone never reaches the terminal with control characters.
std::string safe(std::string_view text) { return logging::escape_control(text); }

// Splits at Unicode white space, and a run of it yields no empty words: "lens  2" gives "lens" and
// "2". Bytes that do not decode are kept as part of the word.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string current;
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        // GLib returns null when no further character starts before `end`; the last character then
        // reaches up to `end`.
        if (!next) next = end;
        gunichar c = g_utf8_get_char_validated(p, next - p);
        if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_unichar_isspace(c)) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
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
    // Fixed notation of a very large double can need over 300 digits and overflow the buffer;
    // std::to_string then takes over. Ordinary values stay short: 50.0 gives "50".
    if (ec != std::errc()) return std::to_string(v);
    return std::string(buf, ptr);
}

std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::string pad_right(const std::string& text, size_t columns) {
    // Counts characters, not bytes, so that accented names line up: "Télé" is 6 bytes but 4
    // characters and gets 8 spaces for 12 columns. Text that is not valid UTF-8 is counted in
    // bytes, and longer text is never cut.
    size_t chars = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
                       ? static_cast<size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())))
                       : text.size();
    return chars >= columns ? text : text + std::string(columns - chars, ' ');
}

uint64_t mbps_to_bits(double mbps) {
    // Converting a double outside the range of uint64_t is undefined, so the limits are tested
    // before the cast. NaN, zero and negative rates give 0, and huge ones the maximum; 2.5 gives
    // 2500000.
    double bits = mbps * 1'000'000.0;
    if (std::isnan(bits) || bits <= 0) return 0;
    if (bits >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(bits);
}

// The parts about the phone come from one copy of the status and are left out while it lacks them.
// The counters are loaded separately from the live session, so they can be slightly newer than the
// rest.
void print_status(const SessionShared& session, std::ostream& out) {
    SessionStatus st = session.status_copy();
    if (st.hello)
        out << "phone:   " << safe(st.hello->name) << " (" << safe(st.hello->app) << " " << safe(st.hello->app_version)
            << ")\n";
    if (st.state) {
        const State& s = *st.state;
        // The camera's id stands in for its name when the capabilities do not list it.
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

// Fails in two ways: `unknown` is set, with an ok status, for a wrong word or a missing argument,
// and an error is returned for a value that cannot be used or a write that fails. "lens" and "res"
// come before the check for a missing argument because without one they print a list.
Status console_command(SessionShared& session, const std::string& cmd, const std::optional<std::string>& arg,
                       std::ostream& out, bool& unknown) {
    CameraRequest req;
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
        auto n = parse_u64(*arg);
        // A number is taken as the position in the printed list, which starts at 1, so "2" picks
        // cams[1]. A number out of range is an error and is not tried as a name.
        if (n.ok()) {
            if (*n == 0 || *n > cams.size()) return Error::message("no lens #" + std::to_string(*n));
            id = cams[*n - 1].id;
        } else {
            // All names are searched before any lens type, so a match in a later camera's name
            // beats one in an earlier camera's lens. Within each search the first match in list
            // order wins.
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
            if (!id) return Error::message("no lens matching `" + *arg + "`");
        }
        req.camera = *id;
        return send_request(session, req);
    }
    if (cmd == "res") {
        if (!arg) {
            SessionStatus st = session.status_copy();
            if (!st.state) return Error::message("no state from phone yet");
            // Points into `st`, the local copy, which outlives its use in the listing below.
            const Camera* cam = nullptr;
            for (const auto& c : st.capabilities.cameras)
                if (c.id == st.state->camera) {
                    cam = &c;
                    break;
                }
            if (!cam) return Error::message("current lens not in capabilities");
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
    // Handled ahead of the argument check because it takes none; it sends a frame of its own with
    // an empty payload instead of a CameraRequest.
    if (cmd == "key") return write_frame(*session.link, frame_type::kKeyFrameRequest, std::string_view{});
    if (!arg) {
        unknown = true;
        return {};
    }
    if (cmd == "fps") {
        // A value that does not parse returns here, before anything is sent.
        GF_TRY(uint32_t fps, parse_u32(*arg));
        req.fps = fps;
    } else if (cmd == "codec") {
        if (*arg != "h264" && *arg != "hevc") {
            unknown = true;
            return {};
        }
        req.codec = *arg;
    } else if (cmd == "bitrate") {
        GF_TRY(double mbps, parse_f64(*arg));
        req.bitrate = mbps_to_bits(mbps);
    } else if (cmd == "zoom") {
        GF_TRY(double zoom, parse_f64(*arg));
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
    // Each branch that gets here has set exactly one field of the request.
    return send_request(session, req);
}

}  // namespace

// Blank lines are ignored, and words after the second have no effect. Help and quit are handled
// before the session is looked up, so they work with no phone connected.
void run_console_line(LinkSlot& slot, std::string_view line, std::ostream& out, const std::function<void()>& quit) {
    auto words = split_words(line);
    if (words.empty()) return;
    const std::string& cmd = words[0];
    if (cmd == "?" || cmd == "help") {
        out << kConsoleHelp << "\n";
        return;
    }
    if (cmd == "q" || cmd == "quit" || cmd == "exit") {
        // Flushed before the call because `quit` may end the process without returning, as the one
        // from spawn_console does.
        out.flush();
        quit();
        return;
    }
    // Holding the shared pointer keeps the session object alive for the whole command, even if the
    // slot lets go of it meanwhile.
    std::shared_ptr<SessionShared> session = slot.get();
    if (!session) {
        out << "no phone connected\n";
        return;
    }
    std::optional<std::string> arg;
    if (words.size() > 1) arg = words[1];
    bool unknown = false;
    Status s = console_command(*session, cmd, arg, out, unknown);
    // Tested first because the status is ok in this case and would otherwise print nothing.
    if (unknown) {
        out << "unknown command or missing argument; type `help`\n";
    } else if (!s.ok()) {
        out << s.error().text() << "\n";
    }
    out.flush();
}

// Returns at the end of input or at the first line that is not valid UTF-8. A `quit` that returns
// does not stop the loop.
void console_loop(LinkSlot& slot, std::istream& in, std::ostream& out, const std::function<void()>& quit) {
    std::string line;
    while (std::getline(in, line)) {
        // std::getline removes only the line feed, so the carriage return of a CRLF ending is
        // dropped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(line)) return;
        run_console_line(slot, line, out, quit);
    }
}

// The thread is detached because a blocking read of standard input could hold up a join
// indefinitely. Its lambda keeps its own share of the slot, so the slot outlives the caller's
// pointer.
void spawn_console(std::shared_ptr<LinkSlot> slot) {
    // The console reads standard input for the life of the process.
    std::thread([slot] {
        // Quitting ends the process from the console thread with status 0, without running
        // destructors or waiting for the session.
        console_loop(*slot, std::cin, std::cout, [] {
            std::cout.flush();
            std::_Exit(0);
        });
    }).detach();
}

}  // namespace glimmerframe::cli
