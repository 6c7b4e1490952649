// What the camera controls show and ask the phone for, as plain functions of
// the phone's capabilities and its latest state. Every request carries only
// the fields its control changes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/panels/held_value.h"
#include "records/wire.h"

namespace glimmerframe {

struct QualityPreset {
    std::string_view name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t fps;
};

// Left to right on screen.
inline constexpr std::array<QualityPreset, 3> kQualityPresets{{
    {"Fast", 1920, 1080, 30},
    {"Balanced", 1920, 1080, 60},
    {"Best", 3840, 2160, 60},
}};

// The camera list's first entry whose id is the state's camera.
const Camera* current_camera(const Capabilities& capabilities, const State& state);

// "4K · 60", "1080p · 30".
std::string preset_detail(const QualityPreset& preset);
// The camera lists the preset's size with its frame rate.
bool preset_available(const Camera& camera, const QualityPreset& preset);
bool preset_selected(const State& state, const QualityPreset& preset);
CameraRequest preset_request(const QualityPreset& preset);

// "1280 × 720 (720p)"; sizes without a common name get no suffix.
std::string size_label(std::uint32_t width, std::uint32_t height);
// "h264" is "H.264"; anything else in ASCII upper case.
std::string codec_label(std::string_view codec);

// The listed rate closest to `fps`; the earlier one on a tie. None for an
// empty list.
std::optional<std::uint32_t> closest_fps(const std::vector<std::uint32_t>& rates, std::uint32_t fps);
// A resolution entry picked: none when it is the state's size already.
std::optional<CameraRequest> size_request(const Format& format, const State& state);
// The frame rates the selector offers: those of the state's size, if listed.
std::vector<std::uint32_t> frame_rates_of_state_size(const Camera& camera, const State& state);
std::optional<CameraRequest> fps_request(std::uint32_t fps, const State& state);

// The phone's codecs, or h264 and hevc when it lists none.
std::vector<std::string> offered_codecs(const Capabilities& capabilities);
std::optional<CameraRequest> codec_request(const std::string& codec, const State& state);

struct MbpsRange {
    double min;
    double max;
};
// The phone's bitrate range in Mbps, or 2 to 60.
MbpsRange bitrate_range_mbps(const Capabilities& capabilities);
// "8 Mbps", "7.5 Mbps".
std::string bitrate_text(double mbps);
// Truncated to whole bit/s; negative gives 0, too large the largest value.
CameraRequest bitrate_request(double mbps);

// The zoom the slider shows without a drag: at least the range's minimum.
double shown_zoom(const State& state, const Range<double>& range);
// "1.0×"
std::string zoom_text(double zoom);
CameraRequest zoom_request(double zoom);

bool has_feature(const Camera& camera, std::string_view feature);
CameraRequest stabilization_request(const State& state);
CameraRequest torch_request(const State& state);
CameraRequest mirror_request(const State& state);
// None while the phone's microphone permission is "denied".
std::optional<CameraRequest> mic_request(const State& state);
bool mic_blocked(const State& state);
// A lens picked: none when it is the current camera already.
std::optional<CameraRequest> lens_request(const Camera& camera, const State& state);

// The held value, when it was made in `session`.
std::optional<double> held_in(const std::optional<HeldValue>& held, std::chrono::steady_clock::time_point session);

// A slider that holds its value while dragged and sends once: the value to
// hold (none when nothing is held) and the value to send, if any. A value
// held in another session is dropped unsent.
struct HeldSliderStep {
    std::optional<HeldValue> held;
    std::optional<double> send;
};
HeldSliderStep held_slider_step(const std::optional<HeldValue>& held, std::chrono::steady_clock::time_point session,
                                double value, bool dragging, bool changed, bool drag_stopped);

}  // namespace glimmerframe
