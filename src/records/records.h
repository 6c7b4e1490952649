// Records exchanged with the phone (compact JSON on the wire) and the records
// kept on disk (settings.json, pretty JSON), with their readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace glimmerframe {

// ---------------------------------------------------------------------------
// Wire records. Field names are the JSON keys in snake_case; the JSON keys of
// two words are camelCase on the wire (appVersion, sampleRate, ...).

struct Hello {
    std::uint32_t protocol = 0;
    std::string name;
    std::string app;
    std::string app_version;
    std::string platform;
    std::optional<std::string> id;
    bool operator==(const Hello&) const = default;
};

template <typename T>
struct Range {
    T min{};
    T max{};
    bool operator==(const Range&) const = default;
};

struct Format {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> fps;
    bool operator==(const Format&) const = default;
};

struct Camera {
    std::string id;
    std::string name;
    std::string position;
    std::string lens;
    std::optional<Range<double>> zoom;
    std::vector<Format> formats;
    std::vector<std::string> features;
    bool operator==(const Camera&) const = default;
};

struct AudioCapabilities {
    std::vector<std::string> codecs;
    std::vector<std::uint32_t> sample_rates;
    std::vector<std::uint32_t> channels;
    bool operator==(const AudioCapabilities&) const = default;
};

struct Capabilities {
    std::vector<Camera> cameras;
    std::vector<std::string> codecs;
    std::optional<Range<std::uint64_t>> bitrate;
    std::optional<AudioCapabilities> audio;
    bool operator==(const Capabilities&) const = default;
};

struct State {
    std::string camera;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::string codec;
    std::uint64_t bitrate = 0;
    double zoom = 0.0;
    bool torch = false;
    bool stabilization = false;
    bool mirror = false;
    std::string thermal;
    std::optional<double> battery;
    bool charging = false;
    bool audio = false;
    std::string mic_permission;
    std::string camera_paused;
    bool operator==(const State&) const = default;
};

struct StreamFormat {
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t rotation = 0;
    bool mirror = false;
    bool operator==(const StreamFormat&) const = default;
};

struct AudioFormat {
    std::string codec;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    bool operator==(const AudioFormat&) const = default;
};

// A partial change of the phone's camera; only set fields are written.
struct CameraRequest {
    std::optional<std::string> camera;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> fps;
    std::optional<std::string> codec;
    std::optional<std::uint64_t> bitrate;
    std::optional<double> zoom;
    std::optional<bool> torch;
    std::optional<bool> stabilization;
    std::optional<bool> mirror;
    std::optional<bool> audio;
    bool operator==(const CameraRequest&) const = default;
};

struct PairRequest {
    std::string mode;  // "code" or "qr"
    std::string name;
    bool operator==(const PairRequest&) const = default;
};

struct PairProof {
    std::string proof;
    bool operator==(const PairProof&) const = default;
};

struct PairResult {
    bool accepted = false;
    std::optional<std::string> reason;
    bool operator==(const PairResult&) const = default;
};

struct ErrorMsg {
    std::string code;
    std::string message;
    bool operator==(const ErrorMsg&) const = default;
};

// Readers take the payload of one frame. Errors read like
// "missing field `name` at line 1 column 17".
Result<Hello> parse_hello(std::string_view payload);
Result<Capabilities> parse_capabilities(std::string_view payload);
Result<State> parse_state(std::string_view payload);
Result<StreamFormat> parse_stream_format(std::string_view payload);
Result<AudioFormat> parse_audio_format(std::string_view payload);
Result<PairProof> parse_pair_proof(std::string_view payload);
Result<PairResult> parse_pair_result(std::string_view payload);
Result<ErrorMsg> parse_error_msg(std::string_view payload);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Result<Hello> parse_hello(std::span<const std::uint8_t> p) { return parse_hello(as_text(p)); }
inline Result<Capabilities> parse_capabilities(std::span<const std::uint8_t> p) { return parse_capabilities(as_text(p)); }
inline Result<State> parse_state(std::span<const std::uint8_t> p) { return parse_state(as_text(p)); }
inline Result<StreamFormat> parse_stream_format(std::span<const std::uint8_t> p) { return parse_stream_format(as_text(p)); }
inline Result<AudioFormat> parse_audio_format(std::span<const std::uint8_t> p) { return parse_audio_format(as_text(p)); }
inline Result<PairProof> parse_pair_proof(std::span<const std::uint8_t> p) { return parse_pair_proof(as_text(p)); }
inline Result<PairResult> parse_pair_result(std::span<const std::uint8_t> p) { return parse_pair_result(as_text(p)); }
inline Result<ErrorMsg> parse_error_msg(std::span<const std::uint8_t> p) { return parse_error_msg(as_text(p)); }

// Compact writers; they cannot fail.
std::vector<std::uint8_t> hello_json(const Hello& hello);
std::vector<std::uint8_t> pair_request_json(const PairRequest& request);
std::vector<std::uint8_t> pair_result_json(const PairResult& result);
std::vector<std::uint8_t> error_msg_json(const ErrorMsg& error);
std::vector<std::uint8_t> camera_request_json(const CameraRequest& request);


// ---------------------------------------------------------------------------
// A small JSON writer: compact (no whitespace) or pretty (two-space indent,
// "key": value, "[]" and "{}" when empty, no final newline). Floats are
// written in the shortest text that reads back to the same value, whole
// values with ".0"; non-finite floats as null. Texts are copied unchanged
// except for the quotation mark, the backslash and control characters.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty) : pretty_(pretty) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view key);

    void null_value();
    void bool_value(bool v);
    void uint_value(std::uint64_t v);
    void f64_value(double v);
    void f32_value(float v);
    void string_value(std::string_view v);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent();

    std::string out_;
    bool pretty_;
    std::vector<bool> has_items_;  // one per open container
    bool after_key_ = false;
};

std::string json_f64_text(double v);
std::string json_f32_text(float v);
void append_json_string(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------
// Looks, backgrounds and effects.

// Index order is the order of the effect tables.
enum class Look : std::uint8_t { Warm, Cool, BlackWhite, Vivid, Studio, Fade, None };
inline constexpr std::size_t kLookCount = 7;
std::string_view look_json_text(Look look);

struct BackgroundOff {
    bool operator==(const BackgroundOff&) const = default;
};
struct BackgroundBlur {
    float strength = 0.6f;  // [0, 1] after sanitising
    bool operator==(const BackgroundBlur&) const = default;
};
struct BackgroundImage {
    std::string path;  // a picture file or a built-in picture name
    bool operator==(const BackgroundImage&) const = default;
};

// Off (the default), Blur or Image.
struct Background : std::variant<BackgroundOff, BackgroundBlur, BackgroundImage> {
    using Off = BackgroundOff;
    using Blur = BackgroundBlur;
    using Image = BackgroundImage;
    using variant::variant;
    Background() = default;

    bool is_off() const { return std::holds_alternative<Off>(*this); }
    const Blur* blur() const { return std::get_if<Blur>(this); }
    const Image* image() const { return std::get_if<Image>(this); }
    bool operator==(const Background& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

struct Effects {
    Look look = Look::None;
    float brightness = 0.0f;
    float contrast = 0.0f;
    float saturation = 0.0f;
    float temperature = 0.0f;
    Background background;
    bool operator==(const Effects&) const = default;
};

Background sanitize_background(const Background& background);
Effects sanitize_effects(const Effects& effects);

// A parsed JSON value with object members kept in order, repeated keys
// included (see parse_json_value).
using JsonValue = nlohmann::ordered_json;

// Parses one JSON value; only whitespace may follow. Repeated object keys
// are kept so that readers can refuse them.
Result<JsonValue> parse_json_value(std::string_view text);

// Strict conversion: any wrong type, repeated key or extra element fails.
// The result is not sanitised.
Result<Effects> effects_from_value(const JsonValue& value);
// Lenient: anything unusable gives Off; the result is sanitised.
Background read_background(const JsonValue& value);
Result<Look> read_look(const JsonValue& value);
// Lenient reading of an effects member: any value that is not a valid
// Effects gives the default; the result is sanitised.
Effects read_effects(const JsonValue& value);
// The same from JSON text; only a syntax error is an error.
Result<Effects> read_effects(std::string_view text);

// Pretty writing at the writer's position (the caller wrote the key).
void write_effects_pretty(JsonWriter& writer, const Effects& effects);
void write_float_member(JsonWriter& writer, std::string_view key, float value);

// ---------------------------------------------------------------------------
// Settings and scenes (settings.json).

enum class CaptureFormat : std::uint8_t { Mp4, Mkv };

struct Scene {
    std::string name = "Scene";
    std::string position = "back";
    std::string lens = "wide";
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 30;
    std::string codec = "h264";
    std::uint64_t bitrate = 8000000;
    double zoom = 1.0;
    bool mirror = false;
    bool torch = false;
    bool stabilization = true;
    Effects effects;
    bool operator==(const Scene&) const = default;
};

using SceneSlot = std::optional<Scene>;

Scene default_scene();
std::vector<SceneSlot> default_scenes();

struct Settings {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 30;
    bool hw_decode = false;
    std::string device = "/dev/video10";
    bool auto_connect = true;
    std::optional<std::string> last_phone;
    std::optional<std::string> last_phone_id;
    bool close_to_tray = true;
    bool onboarded = false;
    Effects effects;
    std::optional<std::string> captures_dir;
    CaptureFormat capture_format = CaptureFormat::Mp4;
    std::vector<SceneSlot> scenes = default_scenes();
    bool mic_auto = true;
    float mic_gain_db = 0.0f;
    bool operator==(const Settings&) const = default;
};

Settings default_settings();
inline SceneSlot clone_scene_slot(const SceneSlot& slot) { return slot; }

// Reading and writing the settings record itself (no file involved).
Result<Settings> settings_from_json(std::string_view text);
std::string settings_to_json(const Settings& settings);
// The scenes member: anything unusable gives the default scenes; always 4
// slots, effects sanitised.
std::vector<SceneSlot> read_scene_slots(const JsonValue& value);

// settings.json in the configuration folder. Loading never fails: an
// unusable file gives the defaults (with a warning and a copy of the file
// kept as settings.json.bad). Saving is atomic and best effort.
Settings load_settings();
void save_settings(const Settings& settings);
// The same against an explicit folder (tests, callers that know it).
Settings load_settings_from(const std::filesystem::path& config_dir);
Status save_settings_to(const std::filesystem::path& config_dir, const Settings& settings);

}  // namespace glimmerframe
