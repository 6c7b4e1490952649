// The records exchanged with the phone, their compact JSON forms and the
// frame type that carries each. Field names are the JSON keys in snake_case;
// two-word keys are camelCase on the wire (appVersion, sampleRate, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace glimmerframe {

// The type byte of each frame on the phone link.
namespace frame_type {
// These numbers are the protocol: both ends must agree on them, so an existing value cannot be
// changed or reused without breaking the link to phones that know the old meaning.
inline constexpr std::uint8_t kHello = 1;
inline constexpr std::uint8_t kCapabilities = 2;
inline constexpr std::uint8_t kCameraRequest = 3;
inline constexpr std::uint8_t kState = 4;
inline constexpr std::uint8_t kStreamFormat = 16;
// Video and audio frames have no record in this header; the stream format and audio format records
// describe them.
inline constexpr std::uint8_t kVideo = 17;
inline constexpr std::uint8_t kKeyFrameRequest = 18;
inline constexpr std::uint8_t kAudioFormat = 19;
inline constexpr std::uint8_t kAudio = 20;
inline constexpr std::uint8_t kPing = 32;
// The payload is read by parse_pong_time, not by a record reader.
inline constexpr std::uint8_t kPong = 33;
inline constexpr std::uint8_t kPairRequest = 48;
inline constexpr std::uint8_t kPairProof = 49;
inline constexpr std::uint8_t kPairResult = 50;
inline constexpr std::uint8_t kError = 127;
}  // namespace frame_type

// Only protocol and name must be present when read; the other texts stay empty and id stays unset
// when their keys are absent.
struct Hello {
    std::uint32_t protocol = 0;
    std::string name;
    std::string app;
    std::string app_version;
    std::string platform;
    std::optional<std::string> id;
    bool operator==(const Hello&) const = default;
};

// The type does not enforce min <= max. Both ends start at zero, so a default range is the single
// value 0.
template <typename T>
struct Range {
    T min{};
    T max{};
    bool operator==(const Range&) const = default;
};

// One picture size with the list of frame rates offered at it, unlike State and StreamFormat,
// where fps is the single rate in use.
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
    // Unset means that no range was given, which differs from a range whose ends are equal.
    std::optional<Range<double>> zoom;
    std::vector<Format> formats;
    std::vector<std::string> features;
    bool operator==(const Camera&) const = default;
};

// A list that is absent reads as empty, so an empty list does not tell whether the phone sent one.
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
    // Unset when the object has no "audio" key; a present but empty audio object gives a value
    // with three empty lists instead.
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
    // An absent zoom reads as 0.0, not as the neutral 1.0 that a Scene starts with.
    double zoom = 0.0;
    bool torch = false;
    bool stabilization = false;
    bool mirror = false;
    std::string thermal;
    // A fraction, not a percentage: 0.874 is shown as 87%. Unset keeps an unknown level apart from
    // an empty battery.
    std::optional<double> battery;
    bool charging = false;
    bool audio = false;
    std::string mic_permission;
    // Empty while the camera is not paused; otherwise a word for the cause, such as "call" or
    // "inUse".
    std::string camera_paused;
    bool operator==(const State&) const = default;
};

struct StreamFormat {
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    // Stays 0 when the key is absent, just as mirror stays false.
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
    // Unset means "leave as it is", so a field set to false or 0 is a real request and is sent.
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
    // Starts as a refusal, so a result that nobody filled in does not accept the pairing.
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
// The "t" of a pong: a non-negative integer member of a top-level object;
// none when the payload does not read or "t" is anything else.
std::optional<std::uint64_t> parse_pong_time(std::string_view payload);

// Makes a view without copying: the bytes must stay alive while it is used, and there is no
// terminating zero. An empty span gives an empty view.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// as_text returns a string_view, so each of these overloads calls its text version and not itself.
// The records hold their text in std::string, so a result does not depend on the frame buffer
// afterwards. parse_pong_time has no span overload; its callers convert with as_text.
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
// Fields that are set but equal to the phone's current state are written too; the writer has
// nothing to compare them with.
std::vector<std::uint8_t> camera_request_json(const CameraRequest& request);

}  // namespace glimmerframe
