/*
 * Converts the look, the adjustments and the background between JSON and Effects, and limits the
 * numbers to their ranges. Reading has two stages: effects_from_value stores each object member or
 * array element by its index, then sanitize_effects clamps what was stored. read_effects joins the
 * two and replaces a failed first stage with a default Effects. A background takes its own lenient
 * route, background_variant followed by sanitize_background, so a bad one becomes Off and leaves
 * the other fields alone. Writing uses the object form, with the member names that the reader
 * looks for.
 */
#include "records/effects.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace glimmerframe {

namespace {

// The index of a word is the numeric value of its Look, so this order must match the enum; both
// conversions cast between the two.
constexpr std::string_view kLookWords[kLookCount] = {"warm", "cool", "black_white", "vivid",
                                                     "studio", "fade", "none"};

Look look_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kLookCount; ++i)
        if (kLookWords[i] == word) return static_cast<Look>(i);
    // Matching is exact, so "Warm" gives None just as an unknown word does.
    return Look::None;
}

float clamp_adjustment(float v) {
    // std::clamp would hand a NaN back, since every comparison with it is false. Infinities need
    // no such test: they end at -1 or 1.
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, -1.0f, 1.0f);
}

// Checks the type but not the range: 3 stays 3 here, and sanitize_effects later makes it 1.
Result<float> adjustment_from_value(const JsonValue& v, std::string_view key) {
    if (!v.is_number()) return Error::message("`" + std::string(key) + "` must be a number");
    return json_number_to_f32(v.get<double>());
}

// Accepts an object such as {"mode":"blur","strength":0.4} or an array such as ["blur",0.4]. The
// two branches only locate the operand; the type checks after them serve both forms.
std::optional<Background> background_variant(const JsonValue& value) {
    std::string mode;
    const JsonValue* strength = nullptr;
    const JsonValue* path = nullptr;
    if (value.is_object()) {
        auto m = json_unique_member(value, "mode");
        if (!m.ok() || !*m || !(*m)->is_string()) return std::nullopt;
        mode = (*m)->get<std::string>();
        // A repeated operand matters only to the mode that uses it, so two "path" members do not
        // spoil a blur. A missing one arrives as a null pointer and is refused further down.
        auto s = json_unique_member(value, "strength");
        auto p = json_unique_member(value, "path");
        if (mode == "blur") {
            if (!s.ok()) return std::nullopt;
            strength = *s;
        } else if (mode == "image") {
            if (!p.ok()) return std::nullopt;
            path = *p;
        }
    } else if (value.is_array()) {
        if (value.empty() || !value[0].is_string()) return std::nullopt;
        mode = value[0].get<std::string>();
        // "off" takes no operand and other modes take at most one, so ["off",1] and ["blur",0.4,1]
        // are both refused.
        std::size_t fields = mode == "off" ? 0 : 1;
        if (value.size() > 1 + fields) return std::nullopt;
        if (value.size() > 1) (mode == "blur" ? strength : path) = &value[1];
    } else {
        return std::nullopt;
    }
    if (mode == "off") return Background{};
    if (mode == "blur") {
        if (!strength || !strength->is_number()) return std::nullopt;
        return Background{BackgroundBlur{json_number_to_f32(strength->get<double>())}};
    }
    if (mode == "image") {
        if (!path || !path->is_string()) return std::nullopt;
        return Background{BackgroundImage{path->get<std::string>()}};
    }
    return std::nullopt;
}

}  // namespace

std::string_view look_json_text(Look look) {
    // The enum can hold a number outside its named values, which must not index past the table.
    auto i = static_cast<std::size_t>(look);
    return i < kLookCount ? kLookWords[i] : "none";
}

Background sanitize_background(const Background& background) {
    if (const auto* blur = background.blur()) {
        float s = blur->strength;
        // This is also the default strength of BackgroundBlur. The test precedes the clamp because
        // a NaN would survive it.
        if (std::isnan(s)) s = 0.6f;
        return BackgroundBlur{std::clamp(s, 0.0f, 1.0f)};
    }
    if (const auto* image = background.image()) {
        const std::string& p = image->path;
        // A path of 4096 bytes passes this limit and one of 4097 gives Off. C file calls would end
        // the path at a NUL byte, so such a path is refused whole.
        if (p.size() > 4096 || p.find('\0') != std::string::npos || is_blank(p)) return Background{};
        return background;
    }
    return Background{};
}

Effects sanitize_effects(const Effects& e) {
    Effects out = e;
    out.brightness = clamp_adjustment(e.brightness);
    out.contrast = clamp_adjustment(e.contrast);
    out.saturation = clamp_adjustment(e.saturation);
    out.temperature = clamp_adjustment(e.temperature);
    out.background = sanitize_background(e.background);
    return out;
}

// Fails only on a wrong shape: {"warm":null} reads like "warm", and an unknown name in either form
// gives None.
Result<Look> read_look(const JsonValue& value) {
    if (value.is_string()) return look_from_word(value.get_ref<const std::string&>());
    if (value.is_object()) {
        const auto& m = json_members(value);
        if (m.size() == 1 && m.front().second.is_null()) return look_from_word(m.front().first);
    }
    return Error::message("`look` must be a look name");
}

Background read_background(const JsonValue& value) {
    return sanitize_background(background_variant(value).value_or(Background{}));
}

Result<Effects> effects_from_value(const JsonValue& value) {
    Effects e;
    // Stores one value by its index in keys, so the object and array forms share the same type
    // checks.
    auto set = [&](std::size_t index, const JsonValue& v) -> Status {
        static constexpr std::string_view names[] = {"look", "brightness", "contrast", "saturation",
                                                     "temperature"};
        switch (index) {
        case 0: {
            GF_TRY(e.look, read_look(v));
            return {};
        }
        case 1: {
            GF_TRY(e.brightness, adjustment_from_value(v, names[1]));
            return {};
        }
        case 2: {
            GF_TRY(e.contrast, adjustment_from_value(v, names[2]));
            return {};
        }
        case 3: {
            GF_TRY(e.saturation, adjustment_from_value(v, names[3]));
            return {};
        }
        case 4: {
            GF_TRY(e.temperature, adjustment_from_value(v, names[4]));
            return {};
        }
        default:
            // read_background cannot fail, so an unusable background does not reject the whole
            // record.
            e.background = read_background(v);
            return {};
        }
    };
    // The order must match the cases in set, and it is also the element order of the array form.
    static constexpr std::string_view keys[] = {"look", "brightness", "contrast",
                                                "saturation", "temperature", "background"};
    if (value.is_object()) {
        unsigned seen = 0;
        for (const auto& [k, v] : json_members(value)) {
            for (std::size_t i = 0; i < 6; ++i) {
                // An unknown key matches none of the six and is ignored.
                if (k != keys[i]) continue;
                // One bit per key: the first "contrast" sets bit 2, and a second one finds it set
                // and fails.
                if (seen & (1u << i)) return Error::message("duplicate field `" + k + "`");
                seen |= 1u << i;
                GF_TRY_VOID(set(i, v));
            }
        }
        return e;
    }
    if (value.is_array()) {
        if (value.size() > 6) return Error::message("effects have at most 6 elements");
        // A short array is accepted: ["warm",0.5] sets the look and the brightness and leaves the
        // rest at their defaults.
        for (std::size_t i = 0; i < value.size(); ++i) GF_TRY_VOID(set(i, value[i]));
        return e;
    }
    return Error::message("effects must be an object or an array");
}

Effects read_effects(const JsonValue& value) {
    auto e = effects_from_value(value);
    // One bad adjustment discards everything: {"look":"warm","contrast":"x"} gives a default
    // Effects, not a warm one.
    return sanitize_effects(e.ok() ? *e : Effects{});
}

Result<Effects> read_effects(std::string_view text) {
    GF_TRY(JsonValue value, parse_json_value(text));
    return read_effects(value);
}

void write_float_member(JsonWriter& w, std::string_view key, float value) {
    w.key(key);
    w.f32_value(value);
}

void write_effects_pretty(JsonWriter& w, const Effects& e) {
    w.begin_object();
    w.key("look");
    w.string_value(look_json_text(e.look));
    write_float_member(w, "brightness", e.brightness);
    write_float_member(w, "contrast", e.contrast);
    write_float_member(w, "saturation", e.saturation);
    write_float_member(w, "temperature", e.temperature);
    w.key("background");
    w.begin_object();
    w.key("mode");
    // The member written after "mode" depends on the kind, and background_variant needs exactly
    // that member to accept the mode again.
    if (const auto* blur = e.background.blur()) {
        w.string_value("blur");
        write_float_member(w, "strength", blur->strength);
    } else if (const auto* image = e.background.image()) {
        w.string_value("image");
        w.key("path");
        w.string_value(image->path);
    } else {
        w.string_value("off");
    }
    w.end_object();
    w.end_object();
}

}  // namespace glimmerframe
