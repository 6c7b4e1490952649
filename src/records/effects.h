// The picture treatment a user chooses: a colour look, four adjustments and a
// background (off, blur or a replacement picture), with the normalising rules
// and the JSON forms that settings.json stores it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "records/json_reader.h"
#include "records/json_writer.h"

namespace glimmerframe {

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

}  // namespace glimmerframe
