// Reading JSON: the typed streaming decoder behind the wire records (exact
// error texts with their positions) and a DOM that keeps repeated keys,
// behind settings.json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace glimmerframe {

// A parsed JSON value with object members kept in order, repeated keys
// included (see parse_json_value).
using JsonValue = nlohmann::ordered_json;

// Parses one JSON value; only whitespace may follow. Repeated object keys
// are kept so that readers can refuse them.
Result<JsonValue> parse_json_value(std::string_view text);

// Members of an object, repeated keys included.
inline const JsonValue::object_t::Container& json_members(const JsonValue& v) {
    // The ordered object type derives from a vector of pairs, and this view of it shows every
    // pair, where a lookup by key would stop at the first. The value must be an object, otherwise
    // get_ref throws.
    return static_cast<const JsonValue::object_t::Container&>(v.get_ref<const JsonValue::object_t&>());
}

// The one member named `key`: none when missing, an error when repeated.
Result<const JsonValue*> json_unique_member(const JsonValue& object, std::string_view key);

// A JSON number as the nearest 32-bit float; beyond its range, infinity.
float json_number_to_f32(double d);

// ---------------------------------------------------------------------------
// The typed decoder: a record reads straight from the parser's events into
// its fields, through a table of fields in declared order (see wire.cpp).
namespace json_decode {

using nlohmann::json;


// Deeper nesting than this is refused by both readers.
inline constexpr std::size_t kMaxDepth = 128;

// These four are the whitespace that JSON allows; isspace would accept more and depends on the
// locale.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "at line L column C": C counts the bytes of line L up to and including the
// last one read, so an empty payload is line 1 column 0.
Error json_error(std::string_view text, std::size_t offset, const std::string& message);

// An input iterator that publishes how far the parser has read, so the SAX
// handlers know the position of every event.
class TrackedIter {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedIter() = default;
    // The cursor is the address of the handler's own pointer, so every copy the parser makes of
    // this iterator reports to the same place.
    TrackedIter(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    TrackedIter& operator++() {
        ++p_;
        // Published on each step, so a handler called in the middle of the parse sees how far
        // reading has got. The end iterator has no cursor.
        if (cursor_) *cursor_ = p_;
        return *this;
    }
    TrackedIter operator++(int) {
        TrackedIter copy = *this;
        ++*this;
        return copy;
    }
    // Compares positions only, because the begin and end iterators carry different cursors.
    bool operator==(const TrackedIter& o) const { return p_ == o.p_; }

private:
    const char* p_ = nullptr;
    const char** cursor_ = nullptr;
};

// What both SAX handlers share: the read position, the open containers and
// the translation of the parser's syntax errors.
class SaxBase {
public:
    // Keeps a view, so the text must outlive the handler. The cursor starts at its first byte,
    // which makes consumed() 0 before parsing.
    explicit SaxBase(std::string_view text) : text_(text), cursor_(text.data()) {}

    // The SAX interface demands this handler, though JSON text has no binary values.
    bool binary(json::binary_t&) { return fail(consumed(), "unexpected binary value"); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(position, syntax_message(position, ex));
    }

    // Parses `text_` with this handler; no bytes after the value are read.
    template <typename Handler>
    static bool run(Handler& handler) {
        std::string_view t = handler.text_;
        // Passes the address of cursor_, so the handler must not move while parsing runs. With
        // strict off the parser stops after one value, and callers follow up with check_rest.
        return json::sax_parse(TrackedIter(t.data(), &handler.cursor_),
                               TrackedIter(t.data() + t.size(), nullptr), &handler,
                               nlohmann::json::input_format_t::json, /*strict=*/false);
    }

    // After a successful parse: only whitespace may follow the value.
    std::optional<Error> check_rest() const {
        std::size_t i = consumed();
        while (i < text_.size() && is_json_space(text_[i])) ++i;
        if (i < text_.size()) return json_error(text_, i + 1, "trailing characters");
        return std::nullopt;
    }

    // Set by the first failure and read by the caller once run has returned false.
    std::optional<Error> error_;
    std::string_view text_;
    const char* cursor_;

protected:
    std::size_t consumed() const { return static_cast<std::size_t>(cursor_ - text_.data()); }
    // The parser reads one byte past a number (and puts it back) unless the
    // number ends the input.
    std::size_t number_end() const {
        std::size_t n = consumed();
        // A JSON number ends in a digit, so any other last byte is the one read ahead. For "12," 3
        // bytes are consumed and the end is 2; for "12" alone both are 2.
        if (n > 0 && !is_digit(text_[n - 1])) --n;
        return n;
    }
    // Keeps the first error, the one closest to the cause. It returns false so that a handler can
    // return the call directly, which makes the parser stop.
    bool fail(std::size_t offset, const std::string& message) {
        if (!error_) error_ = json_error(text_, offset, message);
        return false;
    }

    std::vector<char> containers_;  // '{' or '[' for each open container

private:
    std::string syntax_message(std::size_t position, const nlohmann::detail::exception& ex) const;
};


// One value that is not a container; only the member that matches kind is meaningful.
struct Scalar {
    enum class Kind { Null, Bool, Int, Uint, Float, String } kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    // Views the parser's own buffer during the event, so a receiver that wants to keep the text
    // must copy it.
    std::string_view s;
};

// "integer `5`", "string \"x\"": the value named in a type error.
std::string describe(const Scalar& v);

class Decoder;

// One open JSON container (or the top level) and what its values go into.
class DecodeFrame {
public:
    // Frames are deleted through pointers to this base.
    virtual ~DecodeFrame() = default;
    // Called only for objects, before the event of the value that belongs to the key.
    virtual bool key(Decoder&, std::string_view) { return true; }
    virtual bool scalar(Decoder& d, const Scalar& v) = 0;
    // On success exactly one frame must have been pushed, since the decoder pops one when the
    // container closes.
    virtual bool open(Decoder& d, bool array) = 0;
    // The container ends; the decoder pops the frame afterwards.
    virtual bool close(Decoder&) { return true; }
};

// Turns parser events into calls on the topmost frame. Each handler records the event's position
// first, so an error raised inside a frame or codec lands on the value concerned. containers_
// follows the brackets and stack_ the frames, with the root frame as one extra entry at the
// bottom.
class Decoder : public SaxBase {
public:
    using SaxBase::SaxBase;

    bool push(std::unique_ptr<DecodeFrame> frame) {
        // The root frame takes one place, so 128 containers fit and the 129th is refused, the same
        // limit as in the tree reader.
        if (stack_.size() > kMaxDepth) return error_here("recursion limit exceeded");
        stack_.push_back(std::move(frame));
        return true;
    }
    bool error_here(const std::string& message) { return fail(event_offset_, message); }
    bool invalid_type(const Scalar& v, const std::string& expected) {
        return error_here("invalid type: " + describe(v) + ", expected " + expected);
    }
    // For a list where a string belongs, the text is "invalid type: sequence, expected a string".
    bool invalid_container(bool array, const std::string& expected) {
        return error_here(std::string("invalid type: ") + (array ? "sequence" : "map") + ", expected " + expected);
    }
    bool invalid_value(const Scalar& v, const std::string& expected) {
        return error_here("invalid value: " + describe(v) + ", expected " + expected);
    }

    // SAX events.
    bool null() { return scalar_at(consumed(), Scalar{}); }
    bool boolean(bool b) {
        Scalar v{Scalar::Kind::Bool};
        v.b = b;
        return scalar_at(consumed(), v);
    }
    bool number_integer(json::number_integer_t i) {
        Scalar v{Scalar::Kind::Int};
        v.i = i;
        // The parser may already have read the byte after a number, so the position comes from
        // number_end and not from consumed.
        return scalar_at(number_end(), v);
    }
    bool number_unsigned(json::number_unsigned_t u) {
        Scalar v{Scalar::Kind::Uint};
        v.u = u;
        return scalar_at(number_end(), v);
    }
    bool number_float(json::number_float_t f, const std::string&) {
        Scalar v{Scalar::Kind::Float};
        v.f = f;
        return scalar_at(number_end(), v);
    }
    bool string(std::string& s) {
        Scalar v{Scalar::Kind::String};
        v.s = s;
        return scalar_at(consumed(), v);
    }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(std::string& k) {
        event_offset_ = consumed();
        return stack_.back()->key(*this, k);
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

private:
    bool scalar_at(std::size_t offset, const Scalar& v) {
        event_offset_ = offset;
        return stack_.back()->scalar(*this, v);
    }
    bool open(bool array) {
        // Noted before the frame sees the event, because the wording of syntax errors depends on
        // which container is open.
        containers_.push_back(array ? '[' : '{');
        event_offset_ = consumed();
        return stack_.back()->open(*this, array);
    }
    bool close() {
        containers_.pop_back();
        event_offset_ = consumed();
        // The frame is asked before it is popped, as it may still refuse, for example over a
        // missing field. The position is then just after the closing bracket.
        if (!stack_.back()->close(*this)) return false;
        stack_.pop_back();
        return true;
    }

    std::vector<std::unique_ptr<DecodeFrame>> stack_;
    // Where the current event ended; error_here reports this offset.
    std::size_t event_offset_ = 0;
};

// Skips a container and everything inside it.
class SkipFrame : public DecodeFrame {
public:
    bool scalar(Decoder&, const Scalar&) override { return true; }
    // Each nested container gets its own frame, which keeps the pops balanced and applies the
    // depth limit to ignored values too.
    bool open(Decoder& d, bool) override { return d.push(std::make_unique<SkipFrame>()); }
};

// Maps a field type to its JSON form: expecting names it in errors, scalar stores a plain value
// and open handles a container. The general template has no body, so a field of an unsupported
// type does not compile.
template <typename T>
struct Codec;

template <>
struct Codec<std::uint32_t> {
    static std::string expecting() { return "u32"; }
    static bool scalar(Decoder& d, std::uint32_t& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::Uint) {
            // 4294967296 fits the parser's 64 bits but not this field, and gives "invalid value:
            // integer `4294967296`, expected u32".
            if (v.u > std::numeric_limits<std::uint32_t>::max()) return d.invalid_value(v, expecting());
            out = static_cast<std::uint32_t>(v.u);
            return true;
        }
        // The parser reports Int only for numbers with a minus sign, so -1 fails and -0 is stored
        // as 0.
        if (v.kind == Scalar::Kind::Int) {
            if (v.i < 0) return d.invalid_value(v, expecting());
            out = static_cast<std::uint32_t>(v.i);
            return true;
        }
        return d.invalid_type(v, expecting());
    }
    static bool open(Decoder& d, std::uint32_t&, bool array) { return d.invalid_container(array, expecting()); }
};

// The full unsigned range passes. A larger integer such as 18446744073709551616 reaches the
// decoder as a floating point number and is refused as a wrong type.
template <>
struct Codec<std::uint64_t> {
    static std::string expecting() { return "u64"; }
    static bool scalar(Decoder& d, std::uint64_t& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::Uint) {
            out = v.u;
            return true;
        }
        if (v.kind == Scalar::Kind::Int) {
            if (v.i < 0) return d.invalid_value(v, expecting());
            out = static_cast<std::uint64_t>(v.i);
            return true;
        }
        return d.invalid_type(v, expecting());
    }
    static bool open(Decoder& d, std::uint64_t&, bool array) { return d.invalid_container(array, expecting()); }
};

template <>
struct Codec<double> {
    static std::string expecting() { return "f64"; }
    static bool scalar(Decoder& d, double& out, const Scalar& v) {
        switch (v.kind) {
        // Whole numbers are accepted as well, so 5 and 5.0 read alike. Integers beyond 2^53 may be
        // rounded.
        case Scalar::Kind::Uint: out = static_cast<double>(v.u); return true;
        case Scalar::Kind::Int: out = static_cast<double>(v.i); return true;
        case Scalar::Kind::Float: out = v.f; return true;
        default: return d.invalid_type(v, expecting());
        }
    }
    static bool open(Decoder& d, double&, bool array) { return d.invalid_container(array, expecting()); }
};

template <>
struct Codec<bool> {
    static std::string expecting() { return "a boolean"; }
    static bool scalar(Decoder& d, bool& out, const Scalar& v) {
        // There is no conversion from numbers: 0 and 1 are refused.
        if (v.kind != Scalar::Kind::Bool) return d.invalid_type(v, expecting());
        out = v.b;
        return true;
    }
    static bool open(Decoder& d, bool&, bool array) { return d.invalid_container(array, expecting()); }
};

template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static bool scalar(Decoder& d, std::string& out, const Scalar& v) {
        if (v.kind != Scalar::Kind::String) return d.invalid_type(v, expecting());
        // Copies the text, since the view ends with the event.
        out.assign(v.s);
        return true;
    }
    static bool open(Decoder& d, std::string&, bool array) { return d.invalid_container(array, expecting()); }
};

template <typename T>
class ListFrame : public DecodeFrame {
public:
    // Appends to the caller's vector, which must stay in place until the list closes.
    explicit ListFrame(std::vector<T>& out) : out_(out) {}
    bool scalar(Decoder& d, const Scalar& v) override {
        // The element is created first and then decoded where it lies. A nested frame may keep its
        // address, which stays valid because the list cannot grow before that element is complete.
        out_.emplace_back();
        return Codec<T>::scalar(d, out_.back(), v);
    }
    bool open(Decoder& d, bool array) override {
        out_.emplace_back();
        return Codec<T>::open(d, out_.back(), array);
    }

private:
    std::vector<T>& out_;
};

template <typename T>
struct Codec<std::vector<T>> {
    static std::string expecting() { return "a sequence"; }
    static bool scalar(Decoder& d, std::vector<T>&, const Scalar& v) { return d.invalid_type(v, expecting()); }
    static bool open(Decoder& d, std::vector<T>& out, bool array) {
        // Only the array form is a list; an object is refused as "map".
        if (!array) return d.invalid_container(array, expecting());
        // The list replaces what the field held, such as a default.
        out.clear();
        return d.push(std::make_unique<ListFrame<T>>(out));
    }
};

template <typename T>
struct Codec<std::optional<T>> {
    // Errors name the inner type, so a wrong value in an optional u32 reads "expected u32".
    static std::string expecting() { return Codec<T>::expecting(); }
    static bool scalar(Decoder& d, std::optional<T>& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::Null) {
            // An explicit null empties the field, even one that had a default.
            out.reset();
            return true;
        }
        // The inner value is created before it is decoded, so the codec writes straight into the
        // optional.
        return Codec<T>::scalar(d, out.emplace(), v);
    }
    static bool open(Decoder& d, std::optional<T>& out, bool array) { return Codec<T>::open(d, out.emplace(), array); }
};

// Records: a table of fields in declared order.
enum Need : bool { Default = false, Required = true };

// One row of a record's table. The two functions take the record as void*, which lets RecordFrame
// handle all record types without being a template.
struct FieldDesc {
    std::string_view key;
    bool required_in_object;
    bool required_in_array;
    bool (*scalar)(Decoder&, void*, const Scalar&);
    bool (*open)(Decoder&, void*, bool);
};

// The frame keeps a reference to this and fields is only a view, so both the description and its
// table must outlive the decoding.
struct RecordDesc {
    std::string_view name;         // "struct Hello"
    std::string_view length_text;  // "struct Hello with 6 elements"
    std::span<const FieldDesc> fields;
};

template <auto M>
struct MemberOf;
// Splits a pointer to member into its record type and its field type, which choose the cast and
// the codec in field().
template <typename R, typename T, T R::*M>
struct MemberOf<M> {
    using Record = R;
    using Type = T;
};

template <auto M>
constexpr FieldDesc field(std::string_view key, Need in_object, Need in_array) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    // The lambdas capture nothing and therefore convert to plain function pointers. Each casts the
    // void* to the type that declares the member, so the record passed in must be of exactly that
    // type; an inherited member would name the base instead.
    return FieldDesc{
        key, in_object == Required, in_array == Required,
        [](Decoder& d, void* r, const Scalar& v) { return Codec<T>::scalar(d, static_cast<R*>(r)->*M, v); },
        [](Decoder& d, void* r, bool array) { return Codec<T>::open(d, static_cast<R*>(r)->*M, array); }};
}

// Fills one record from an object, matched by key, or from an array, matched by position.
// next_field hides the difference from scalar and open, and close checks that nothing required is
// missing.
class RecordFrame : public DecodeFrame {
public:
    RecordFrame(const RecordDesc& desc, void* record, bool array) : desc_(desc), record_(record), array_(array) {}

    bool key(Decoder& d, std::string_view k) override {
        for (std::size_t i = 0; i < desc_.fields.size(); ++i) {
            if (desc_.fields[i].key != k) continue;
            // One bit per field in a 32-bit mask, so a table may have at most 32 fields.
            if (seen_ & (1u << i)) return d.error_here("duplicate field `" + std::string(k) + "`");
            seen_ |= 1u << i;
            pending_ = static_cast<int>(i);
            return true;
        }
        // An unknown key is accepted and its value skipped; repeats of it are not noticed, as it
        // has no bit.
        pending_ = kSkip;
        return true;
    }
    bool scalar(Decoder& d, const Scalar& v) override {
        int i = next_field(d);
        if (i == kFailed) return false;
        if (i == kSkip) return true;
        return desc_.fields[i].scalar(d, record_, v);
    }
    bool open(Decoder& d, bool array) override {
        int i = next_field(d);
        if (i == kFailed) return false;
        // The skipped container still needs a frame of its own, or its end would pop this one.
        if (i == kSkip) return d.push(std::make_unique<SkipFrame>());
        return desc_.fields[i].open(d, record_, array);
    }
    bool close(Decoder& d) override {
        const auto& f = desc_.fields;
        if (array_) {
            // Elements fill the fields in order, so those from next_ on were not given. With six
            // required fields and four elements the error is "invalid length 4", followed by
            // length_text as the expectation.
            for (std::size_t i = next_; i < f.size(); ++i) {
                if (f[i].required_in_array)
                    return d.error_here("invalid length " + std::to_string(i) + ", expected " +
                                        std::string(desc_.length_text));
            }
            return true;
        }
        for (std::size_t i = 0; i < f.size(); ++i) {
            // Fields are checked in table order, so the first missing one is named. An optional
            // one keeps the value it had before decoding.
            if (!(seen_ & (1u << i)) && f[i].required_in_object)
                return d.error_here("missing field `" + std::string(f[i].key) + "`");
        }
        return true;
    }

private:
    static constexpr int kSkip = -1;
    static constexpr int kFailed = -2;

    // Gives the index of the field that takes the next value, kSkip for an ignored one, or kFailed
    // once an error is recorded.
    int next_field(Decoder& d) {
        if (!array_) return pending_;
        // An array longer than the table fails at its first extra element, unlike an unknown key
        // in an object.
        if (next_ >= desc_.fields.size()) {
            d.error_here("trailing characters");
            return kFailed;
        }
        return static_cast<int>(next_++);
    }

    const RecordDesc& desc_;
    void* record_;
    bool array_;
    // Used by the array form only; seen_ and pending_ serve the object form.
    std::size_t next_ = 0;
    std::uint32_t seen_ = 0;
    int pending_ = kSkip;
};

// Each record type specialises this with a static desc, which is what makes it a WireRecord and
// gives it a Codec.
template <typename R>
struct RecordInfo;

template <typename R>
concept WireRecord = requires { RecordInfo<R>::desc; };

template <WireRecord R>
struct Codec<R> {
    static std::string expecting() { return std::string(RecordInfo<R>::desc.name); }
    static bool scalar(Decoder& d, R&, const Scalar& v) { return d.invalid_type(v, expecting()); }
    static bool open(Decoder& d, R& out, bool array) {
        // The address of the record goes into the frame, so it must not move until its container
        // closes.
        return d.push(std::make_unique<RecordFrame>(RecordInfo<R>::desc, &out, array));
    }
};


// The top level: exactly one record.
template <typename R>
class RootFrame : public DecodeFrame {
public:
    explicit RootFrame(R& out) : out_(out) {}
    bool scalar(Decoder& d, const Scalar& v) override { return Codec<R>::scalar(d, out_, v); }
    // The record pushes its own frame on top of this one, so keys go there and this frame stays at
    // the bottom.
    bool open(Decoder& d, bool array) override { return Codec<R>::open(d, out_, array); }

private:
    R& out_;
};

// A text shorter than three bytes simply compares unequal.
inline bool starts_with_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

template <typename R>
Result<R> decode_record(std::string_view payload) {
    if (starts_with_bom(payload)) return json_error(payload, 1, "expected value");
    // Optional fields that the payload leaves out keep the values set here. The record is declared
    // before the decoder, whose frames refer to it, and so outlives them.
    R record{};
    Decoder decoder(payload);
    // The root frame must be in place before parsing starts, because every event goes to the top
    // of the stack.
    decoder.push(std::make_unique<RootFrame<R>>(record));
    if (!SaxBase::run(decoder)) {
        // Moved out because the error belongs to the decoder, which ends with this function.
        if (decoder.error_) return std::move(*decoder.error_);
        return json_error(payload, 0, "invalid JSON");
    }
    if (auto rest = decoder.check_rest()) return std::move(*rest);
    return record;
}


}  // namespace json_decode
}  // namespace glimmerframe
