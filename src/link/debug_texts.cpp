/*
 * Renders phone records as single log texts, with string fields quoted and escaped by debug_string
 * and numbers and flags formatted directly.
 */
#include "link/debug_texts.h"

#include <fmt/format.h>

#include "base/logging.h"
#include "records/json_writer.h"

namespace glimmerframe {

namespace {

// Control characters (and the backslash) as escapes, so a phone cannot
// forge log lines.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (char c : logging::escape_control(s)) {
        // Quotes are escaped after escape_control has handled backslashes; the other way round,
        // the backslash added here would be escaped again. The text a"b comes out as "a\"b".
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string debug_f64(double v) { return json_f64_text(v); }

}  // namespace

std::string state_debug_text(const State& s) {
    // Doubled braces print as single ones. Placeholders are filled by position, so a new field
    // needs its label and its argument at the same place in both lists.
    return fmt::format(
        "State {{ camera: {}, width: {}, height: {}, fps: {}, codec: {}, bitrate: {}, zoom: {}, torch: {}, "
        "stabilization: {}, mirror: {}, thermal: {}, battery: {}, charging: {}, audio: {}, mic_permission: {}, "
        "camera_paused: {} }}",
        debug_string(s.camera), s.width, s.height, s.fps, debug_string(s.codec), s.bitrate, debug_f64(s.zoom),
        s.torch, s.stabilization, s.mirror, debug_string(s.thermal),
        s.battery ? "Some(" + debug_f64(*s.battery) + ")" : std::string("None"), s.charging, s.audio,
        debug_string(s.mic_permission), debug_string(s.camera_paused));
}

std::string audio_format_debug_text(const AudioFormat& f) {
    return fmt::format("AudioFormat {{ codec: {}, sample_rate: {}, channels: {} }}", debug_string(f.codec),
                       f.sample_rate, f.channels);
}

}  // namespace glimmerframe
