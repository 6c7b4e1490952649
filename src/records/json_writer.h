// The JSON writer that the wire records and settings.json share: compact or
// pretty, with the float and text forms the records' Parts fix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerframe {

// Compact (no whitespace) or pretty (two-space indent, "key": value, "[]"
// and "{}" when empty, no final newline).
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

// A key and its value, the common members of the records' writers.
inline void string_member(JsonWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string_value(value);
}
inline void uint_member(JsonWriter& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.uint_value(value);
}
inline void bool_member(JsonWriter& w, std::string_view key, bool value) {
    w.key(key);
    w.bool_value(value);
}
inline void f64_member(JsonWriter& w, std::string_view key, double value) {
    w.key(key);
    w.f64_value(value);
}

// The shortest decimal text that reads back as the same value. Plain
// decimals, whole values with ".0" (100000.0, never 1e+05); an exponent only
// below 1e-5 in magnitude (1e-7, 1.5e-9). Infinities and NaN give "null".
std::string json_f64_text(double v);
std::string json_f32_text(float v);

// `text` as a JSON string: the quotation mark and the backslash escaped,
// \b \t \n \f \r, other control characters as \u00XX, the rest unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace glimmerframe
