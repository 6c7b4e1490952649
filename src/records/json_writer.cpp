/*
 * Builds JSON text by appending to a single string, either compact or indented. Every value and
 * every opening bracket first passes through before_value, which writes the comma and line break
 * due at that point, while a stack with one flag per open container remembers whether a comma is
 * needed. A key writes that separator itself and leaves a mark, so the value after it adds none.
 * The order of calls is not checked: a key needs an open container, and each begin needs its
 * matching end.
 */
#include "records/json_writer.h"

#include <charconv>
#include <cmath>

namespace glimmerframe {
namespace {

// Below this magnitude a float is written with an exponent: far below the
// 0.001 that the settings' Part names, so adjustments and gains always read
// as plain decimals.
constexpr double kExponentBelow = 1e-5;

// The shortest digits that read back come from the scientific form
// ("d.ddde±XX"); they are then laid out as plain decimals, so a large whole
// value is its shortest digits followed by zeros (3.4028235e38 as
// 340282350000000000000000000000000000000.0).
template <typename F>
std::string float_text(F v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // The scientific form has an exponent with a sign even for zero, so the search for 'e'
    // succeeds. For 1500.0 the text is "1.5e+03", which gives the digits "15" and the exponent 3.
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch != '.') digits += ch;
    std::string_view exp_text = sci.substr(e + 1);
    const bool negative_exp = exp_text.front() == '-';
    exp_text.remove_prefix(1);  // the sign
    while (exp_text.size() > 1 && exp_text.front() == '0') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (negative_exp) exp = -exp;

    // Zero is kept out of the exponent form; its text "0e+00" has one digit and `point` 1, so it
    // ends as "0.0".
    if (v != 0 && std::fabs(static_cast<double>(v)) < kExponentBelow) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "e-";
        out += exp_text;
        return out;
    }
    // The decimal point stands after `point` digits.
    const long point = static_cast<long>(exp) + 1;
    const long n = static_cast<long>(digits.size());
    // For 0.001 the digits are "1" and `point` is -2, so two zeros go between "0." and the digit.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= n) {
        // For 100000.0 the digits are "1" and `point` is 6, so five zeros follow before ".0".
        out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    } else {
        // For 12.5 the digits "125" are split after two, because `point` is 2.
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

std::string json_f64_text(double v) { return float_text(v); }
std::string json_f32_text(float v) { return float_text(v); }

void append_json_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void JsonWriter::newline_indent() {
    out_ += '\n';
    out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::before_value() {
    // The key has already written the separator, so its value must follow directly.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent();
}

void JsonWriter::key(std::string_view k) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent();
    append_json_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    has_items_.push_back(false);
}

void JsonWriter::end_object() {
    // The flag is read before the pop, and the pop comes before the line break, so that the
    // closing bracket is indented like the line that opened the container.
    bool items = has_items_.back();
    has_items_.pop_back();
    if (pretty_ && items) newline_indent();
    out_ += '}';
}

void JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
}

void JsonWriter::end_array() {
    bool items = has_items_.back();
    has_items_.pop_back();
    if (pretty_ && items) newline_indent();
    out_ += ']';
}

void JsonWriter::null_value() {
    before_value();
    out_ += "null";
}

void JsonWriter::bool_value(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::uint_value(std::uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::f64_value(double v) {
    before_value();
    out_ += float_text(v);
}

void JsonWriter::f32_value(float v) {
    before_value();
    out_ += float_text(v);
}

void JsonWriter::string_value(std::string_view v) {
    before_value();
    append_json_string(out_, v);
}

}  // namespace glimmerframe
