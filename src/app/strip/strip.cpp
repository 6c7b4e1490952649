#include "app/strip/strip.h"

#include <cmath>
#include <limits>

#include "app/strip/capture_pump.h"

namespace glimmerframe {
namespace {

// Half away from zero, saturating; NaN gives 0.
std::int64_t saturating_round(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

}  // namespace

SceneKey scene_key(const State& state, const Effects& effects) {
    SceneKey key;
    key.camera = state.camera;
    key.codec = state.codec;
    key.width = state.width;
    key.height = state.height;
    key.fps = state.fps;
    key.bitrate_steps = state.bitrate / 100'000;
    key.zoom_tenths = saturating_round(state.zoom * 10.0);
    key.torch = state.torch;
    key.stabilization = state.stabilization;
    key.mirror = state.mirror;
    key.effects = effects;
    return key;
}

StripState::StripState()
    : thumbnail_tx(std::make_shared<ThumbnailChannel>()), thumbnail_rx(thumbnail_tx), capture_lister(newest_captures) {}

// Workers still running find the channel closed, stop waiting for memory and
// drop their result; they are joined here, so none is left decoding while the
// program exits into libraries already torn down. A decode in progress is
// waited for (a video's first frame gives up after 5 s).
StripState::~StripState() {
    thumbnail_rx->close();
    workers.join_all();
}

void post_status(StripState& strip, std::string text, bool is_error, StripClock::time_point now) {
    strip.status = StatusMessage{std::move(text), is_error, now};
}

void post_error_status(StripState& strip, std::string text, StripClock::time_point now) {
    post_status(strip, std::move(text), true, now);
}

std::string settings_save_error_text(const Error& error) {
    // The engine's saver says what failed already; the message says it once.
    const auto& chain = error.chain();
    const bool said = error.is(ErrorKind::SettingsNotSaved) && chain.size() > 1;
    std::string reason;
    for (size_t i = said ? 1 : 0; i < chain.size(); ++i) reason += (reason.empty() ? "" : ": ") + chain[i];
    return "Couldn't save your settings: " + reason;
}

void post_settings_save_error(StripState& strip, const Error& error) {
    post_error_status(strip, settings_save_error_text(error));
}

}  // namespace glimmerframe
