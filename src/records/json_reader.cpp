/*
 * Builds a JSON tree that keeps repeated object keys, and words the errors shared by the tree
 * reader and the typed decoder. parse_json_value hands the text to the nlohmann parser, whose
 * events make DomBuilder append values to the innermost open container. A failure is stored as
 * text with a line and column, and it ends the parse. Readers then walk the tree with
 * json_unique_member, which is where a repeated key is refused.
 */
#include "records/json_reader.h"

#include <cfloat>
#include <cmath>

#include "records/json_writer.h"

namespace glimmerframe {
namespace json_decode {

Error json_error(std::string_view text, std::size_t offset, const std::string& message) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    return Error::message(message + " at line " + std::to_string(line) + " column " +
                          std::to_string(offset - start));
}

std::string SaxBase::syntax_message(std::size_t position, const nlohmann::detail::exception& ex) const {
    // 406 is the library's id for a number too large for a double, such as 1e999.
    if (ex.id == 406) return "number out of range";
    std::string what = ex.what();
    // Drops the "[json.exception...] " tag, then the "parse error at line ..., column ...: "
    // prefix, since json_error adds its own position.
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    if (what.rfind("parse error", 0) == 0) {
        if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
    }
    // Finds the last byte before end that is not whitespace, or NUL when there is none.
    auto last_before = [&](std::size_t end) -> char {
        while (end > 0 && is_json_space(text_[end - 1])) --end;
        return end > 0 ? text_[end - 1] : '\0';
    };
    if (position >= text_.size()) {
        if (what.find("missing closing quote") != std::string::npos) return "EOF while parsing a string";
        if (what.find("unexpected end of input") != std::string::npos) {
            char last = last_before(text_.size());
            // Tells what was still due: "[1," and {"a": lack a value, while "[1" lacks the end of
            // its list and {"a":1 the end of its object.
            if (containers_.empty() || last == ':' || (last == ',' && containers_.back() == '['))
                return "EOF while parsing a value";
            return containers_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
        }
    }
    // For "[1,]" the parser stops after reading "]" at position 4, and the last byte before that
    // bracket is the comma.
    if (position > 0 && position <= text_.size() &&
        (text_[position - 1] == '}' || text_[position - 1] == ']') && last_before(position - 1) == ',')
        return "trailing comma";
    return what;
}

std::string describe(const Scalar& v) {
    auto quoted_text = [](std::string_view s) {
        std::string out;
        append_json_string(out, s);
        return out;
    };
    switch (v.kind) {
    case Scalar::Kind::Null: return "null";
    case Scalar::Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Int: return "integer `" + std::to_string(v.i) + "`";
    case Scalar::Kind::Uint: return "integer `" + std::to_string(v.u) + "`";
    case Scalar::Kind::Float: return "floating point `" + json_f64_text(v.f) + "`";
    case Scalar::Kind::String: return "string " + quoted_text(v.s);
    }
    return "value";
}

}  // namespace json_decode

namespace {

using namespace json_decode;

// ---------------------------------------------------------------------------
// A DOM that keeps repeated object keys (nlohmann's own parser would keep
// only one), for the settings file.

class DomBuilder : public SaxBase {
public:
    using SaxBase::SaxBase;

    bool null() { return add(JsonValue(nullptr)) != nullptr; }
    bool boolean(bool b) { return add(JsonValue(b)) != nullptr; }
    bool number_integer(json::number_integer_t i) { return add(JsonValue(i)) != nullptr; }
    bool number_unsigned(json::number_unsigned_t u) { return add(JsonValue(u)) != nullptr; }
    bool number_float(json::number_float_t f, const std::string&) { return add(JsonValue(f)) != nullptr; }
    bool string(std::string& s) { return add(JsonValue(std::move(s))) != nullptr; }
    bool start_object(std::size_t) { return open(JsonValue::object(), '{'); }
    bool start_array(std::size_t) { return open(JsonValue::array(), '['); }
    bool key(std::string& k) {
        // The key waits here until the event for its value arrives, when add consumes it.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    JsonValue root_;

private:
    // Puts the value into the innermost open container, or makes it the root when none is open,
    // and returns its place in the tree.
    JsonValue* add(JsonValue v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        JsonValue& top = *stack_.back();
        if (top.is_array()) {
            auto& items = top.get_ref<JsonValue::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        // Append to the member vector itself, so a repeated key stays.
        auto& members = static_cast<JsonValue::object_t::Container&>(top.get_ref<JsonValue::object_t&>());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }
    bool open(JsonValue v, char kind) {
        // 128 nested containers are accepted and the 129th is refused.
        if (stack_.size() >= kMaxDepth) return fail(consumed(), "recursion limit exceeded");
        containers_.push_back(kind);
        // The pointer stays valid while the container is open, because its parent receives no new
        // element until it closes.
        stack_.push_back(add(std::move(v)));
        return true;
    }
    bool close() {
        containers_.pop_back();
        stack_.pop_back();
        return true;
    }

    std::vector<JsonValue*> stack_;
    std::string key_;
};

}  // namespace

Result<JsonValue> parse_json_value(std::string_view text) {
    // The library would skip a byte order mark silently, so it has to be refused before parsing.
    if (starts_with_bom(text)) return json_error(text, 1, "expected value");
    DomBuilder builder(text);
    if (!SaxBase::run(builder)) {
        if (builder.error_) return std::move(*builder.error_);
        return json_error(text, 0, "invalid JSON");
    }
    if (auto rest = builder.check_rest()) return std::move(*rest);
    return std::move(builder.root_);
}

// The value must be an object. The result points into it, so it holds only while the object lives
// unchanged.
Result<const JsonValue*> json_unique_member(const JsonValue& object, std::string_view key) {
    const JsonValue* found = nullptr;
    for (const auto& [k, v] : json_members(object)) {
        if (k != key) continue;
        if (found) return Error::message("duplicate field `" + std::string(key) + "`");
        found = &v;
    }
    return found;
}

float json_number_to_f32(double d) {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // Converting a double outside the float range is undefined in C++, so 1e39 is turned into
    // infinity by hand.
    if (d > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
    if (d < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

}  // namespace glimmerframe
