/*
 * Builds the partial requests and label texts for the camera controls, with no state of its own.
 * Each function works from its arguments alone: the phone's capabilities say what can be offered,
 * and the latest State says what is already in effect. Picking a size, rate, codec or lens that
 * the state already has yields no request, while switches ask for the opposite of the state.
 * Sliders go through held_slider_step, which holds the value during a drag and releases one value
 * to send at its end.
 */
#include "app/panels/camera_requests.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace glimmerframe {

// The pointer leads into `capabilities.cameras`, so it is good only while that list lives
// unchanged. Null when no id matches.
const Camera* current_camera(const Capabilities& capabilities, const State& state) {
    for (const Camera& c : capabilities.cameras)
        if (c.id == state.camera) return &c;
    return nullptr;
}

std::string preset_detail(const QualityPreset& preset) {
    // Both sides must match for "4K": 4096 by 2160 would read "2160p".
    const std::string size =
        preset.width == 3840 && preset.height == 2160 ? std::string("4K") : fmt::format("{}p", preset.height);
    return fmt::format("{} · {}", size, preset.fps);
}

// Size and rate must come from the same format entry. A camera with 3840 × 2160 at 30 and 1920 ×
// 1080 at 60 does not have "Best".
bool preset_available(const Camera& camera, const QualityPreset& preset) {
    return std::any_of(camera.formats.begin(), camera.formats.end(), [&](const Format& f) {
        return f.width == preset.width && f.height == preset.height &&
               std::find(f.fps.begin(), f.fps.end(), preset.fps) != f.fps.end();
    });
}

bool preset_selected(const State& state, const QualityPreset& preset) {
    return state.width == preset.width && state.height == preset.height && state.fps == preset.fps;
}

CameraRequest preset_request(const QualityPreset& preset) {
    CameraRequest r;
    r.width = preset.width;
    r.height = preset.height;
    r.fps = preset.fps;
    return r;
}

std::string size_label(std::uint32_t width, std::uint32_t height) {
    const char* suffix = "";
    if (width == 640 && height == 480) suffix = " (VGA)";
    else if (width == 1280 && height == 720) suffix = " (720p)";
    else if (width == 1920 && height == 1080) suffix = " (1080p)";
    else if (width == 3840 && height == 2160) suffix = " (4K)";
    return fmt::format("{} × {}{}", width, height, suffix);
}

std::string codec_label(std::string_view codec) {
    if (codec == "h264") return "H.264";
    std::string out(codec);
    // The range test leaves digits, punctuation and non-ASCII bytes as they are, whatever the
    // locale.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<std::uint32_t> closest_fps(const std::vector<std::uint32_t>& rates, std::uint32_t fps) {
    std::optional<std::uint32_t> best;
    std::uint32_t best_gap = 0;
    for (std::uint32_t r : rates) {
        // The rates are unsigned, so the smaller is taken from the larger; a plain difference
        // would wrap. For 50 in {24, 30, 60} the gaps are 26, 20 and 10, giving 60. For 45 in {30,
        // 60} both are 15, and the strict comparison keeps 30.
        const std::uint32_t gap = r > fps ? r - fps : fps - r;
        if (!best || gap < best_gap) {
            best = r;
            best_gap = gap;
        }
    }
    return best;
}

std::optional<CameraRequest> size_request(const Format& format, const State& state) {
    if (format.width == state.width && format.height == state.height) return std::nullopt;
    CameraRequest r;
    r.width = format.width;
    r.height = format.height;
    // The current rate may not exist at the new size, so the nearest one goes along: from 60 fps
    // to a format with {24, 30} asks for 30. A format without rates leaves `fps` unset.
    r.fps = closest_fps(format.fps, state.fps);
    return r;
}

std::vector<std::uint32_t> frame_rates_of_state_size(const Camera& camera, const State& state) {
    for (const Format& f : camera.formats)
        if (f.width == state.width && f.height == state.height) return f.fps;
    return {};
}

std::optional<CameraRequest> fps_request(std::uint32_t fps, const State& state) {
    if (fps == state.fps) return std::nullopt;
    CameraRequest r;
    r.fps = fps;
    return r;
}

std::vector<std::string> offered_codecs(const Capabilities& capabilities) {
    if (capabilities.codecs.empty()) return {"h264", "hevc"};
    return capabilities.codecs;
}

std::optional<CameraRequest> codec_request(const std::string& codec, const State& state) {
    if (codec == state.codec) return std::nullopt;
    CameraRequest r;
    r.codec = codec;
    return r;
}

MbpsRange bitrate_range_mbps(const Capabilities& capabilities) {
    if (!capabilities.bitrate) return {2, 60};
    return {static_cast<double>(capabilities.bitrate->min) / 1e6, static_cast<double>(capabilities.bitrate->max) / 1e6};
}

std::string bitrate_text(double mbps) { return fmt::format("{} Mbps", mbps); }

CameraRequest bitrate_request(double mbps) {
    // Both ends are tested before the cast, since converting a double outside the integer's range
    // is undefined. The limit is 2^64 because the largest 64-bit value has no exact double. 7.5
    // Mbps becomes 7500000.
    const double bits = mbps * 1e6;
    CameraRequest r;
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    if (!(bits > 0)) r.bitrate = 0;  // NaN too
    else if (bits >= kLimit) r.bitrate = std::numeric_limits<std::uint64_t>::max();
    else r.bitrate = static_cast<std::uint64_t>(bits);
    return r;
}

double shown_zoom(const State& state, const Range<double>& range) {
    // A NaN minimum sets no floor. With a minimum of 1.0, a state zoom of 0.5 shows as 1.0;
    // nothing is sent to the phone for it.
    if (std::isnan(range.min)) return state.zoom;
    return std::max(state.zoom, range.min);
}

std::string zoom_text(double zoom) { return fmt::format("{:.1f}×", zoom); }

CameraRequest zoom_request(double zoom) {
    CameraRequest r;
    r.zoom = zoom;
    return r;
}

bool has_feature(const Camera& camera, std::string_view feature) {
    return std::find(camera.features.begin(), camera.features.end(), feature) != camera.features.end();
}

// The new value comes from the last reported state, so two clicks before the phone reports back
// ask for the same thing twice. The torch, mirror and microphone switches work the same way.
CameraRequest stabilization_request(const State& state) {
    CameraRequest r;
    r.stabilization = !state.stabilization;
    return r;
}

CameraRequest torch_request(const State& state) {
    CameraRequest r;
    r.torch = !state.torch;
    return r;
}

CameraRequest mirror_request(const State& state) {
    CameraRequest r;
    r.mirror = !state.mirror;
    return r;
}

bool mic_blocked(const State& state) { return state.mic_permission == "denied"; }

std::optional<CameraRequest> mic_request(const State& state) {
    if (mic_blocked(state)) return std::nullopt;
    CameraRequest r;
    r.audio = !state.audio;
    return r;
}

std::optional<CameraRequest> lens_request(const Camera& camera, const State& state) {
    if (camera.id == state.camera) return std::nullopt;
    CameraRequest r;
    r.camera = camera.id;
    return r;
}

std::optional<double> held_in(const std::optional<HeldValue>& held, std::chrono::steady_clock::time_point session) {
    if (held && held->session == session) return held->value;
    return std::nullopt;
}

HeldSliderStep held_slider_step(const std::optional<HeldValue>& held, std::chrono::steady_clock::time_point session,
                                double value, bool dragging, bool changed, bool drag_stopped) {
    // Dragging is tested first, so a drag in the present session replaces even a value held from
    // an earlier one. What goes out later is `value`, not held->value.
    if (dragging) return {HeldValue{value, session}, std::nullopt};
    // A value from an earlier session (the phone dropped or changed while it
    // was held) is not this session's to have.
    if (held && held->session != session) return {std::nullopt, std::nullopt};
    // A value still held without a drag: the drag ended while the slider was
    // not drawn (another tab), so its end is sent now.
    if (changed || drag_stopped || held) return {std::nullopt, value};
    return {std::nullopt, std::nullopt};
}

}  // namespace glimmerframe
