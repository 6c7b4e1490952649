/*
 * Turns JSON payloads into wire records and settings, and writes them back as JSON. Two readers
 * share one SAX base: Decoder fills a wire record directly through a stack of frames, and
 * DomBuilder builds a tree for settings, scenes and effects. Both stop at the first error and
 * report its line and column from the read position that the input iterator publishes. A settings
 * file goes from text to tree, then through one setter per key; background, effects and scene
 * lists fall back to defaults when malformed, while most other wrong members make the whole file
 * unusable. Loading then returns the default settings.
 */
#include "records/records.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "records/folders.h"
#include "base/logging.h"

namespace glimmerframe {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// Deeper nesting than this is refused by both readers.
constexpr std::size_t kMaxDepth = 128;

// Only JSON's own four white space characters count, so a form feed after a value is reported as
// trailing characters.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "at line L column C": C counts the bytes of line L up to and including the
// last one read, so an empty payload is line 1 column 0.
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
    // `cursor` is the address of the handler's own read position. The end iterator gets null
    // instead, so only the iterator that moves through the text publishes anything.
    TrackedIter(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    TrackedIter& operator++() {
        ++p_;
        // Copies of the iterator share the same target, so the position stays current even when
        // the parser advances a copy.
        if (cursor_) *cursor_ = p_;
        return *this;
    }
    TrackedIter operator++(int) {
        TrackedIter copy = *this;
        ++*this;
        return copy;
    }
    // Only positions are compared, because the moving iterator and the end iterator differ in
    // their cursor.
    bool operator==(const TrackedIter& o) const { return p_ == o.p_; }

private:
    const char* p_ = nullptr;
    const char** cursor_ = nullptr;
};

// What both SAX handlers share: the read position, the open containers and
// the translation of the parser's syntax errors.
class SaxBase {
public:
    // The cursor starts at the first byte, so consumed() is 0 before anything is read. The text is
    // viewed and not copied, so it must outlive the handler.
    explicit SaxBase(std::string_view text) : text_(text), cursor_(text.data()) {}

    // The SAX interface demands this handler, although JSON text has no binary values.
    bool binary(json::binary_t&) { return fail(consumed(), "unexpected binary value"); }

    // Returning the false from fail() makes the parse end as failed. If a handler has already
    // stored an error, that one stays.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(position, syntax_message(position, ex));
    }

    // Parses `text_` with this handler; no bytes after the value are read.
    template <typename Handler>
    static bool run(Handler& handler) {
        // Taking the concrete handler type lets the parser call the events of Decoder or
        // DomBuilder without virtual functions. Because the parse is not strict, the parser does
        // not complain about text after the value, and the caller must run check_rest for that.
        std::string_view t = handler.text_;
        return json::sax_parse(TrackedIter(t.data(), &handler.cursor_),
                               TrackedIter(t.data() + t.size(), nullptr), &handler,
                               nlohmann::json::input_format_t::json, /*strict=*/false);
    }

    // After a successful parse: only whitespace may follow the value.
    std::optional<Error> check_rest() const {
        std::size_t i = consumed();
        while (i < text_.size() && is_json_space(text_[i])) ++i;
        // The offset is one past the offending byte so that the column counts it: for "{} x" the
        // loop stops at 3 and the error names column 4.
        if (i < text_.size()) return json_error(text_, i + 1, "trailing characters");
        return std::nullopt;
    }

    // Set by the first fail() and kept from then on.
    std::optional<Error> error_;
    std::string_view text_;
    // Points just past the last byte read; TrackedIter writes it during the parse.
    const char* cursor_;

protected:
    std::size_t consumed() const { return static_cast<std::size_t>(cursor_ - text_.data()); }
    // The parser reads one byte past a number (and puts it back) unless the
    // number ends the input.
    std::size_t number_end() const {
        // A JSON number ends in a digit, so a last byte that is not a digit must be the one read
        // ahead. In "12,", three bytes are consumed and the number ends at 2; in "12" at the end
        // of the input nothing is taken off.
        std::size_t n = consumed();
        if (n > 0 && !is_digit(text_[n - 1])) --n;
        return n;
    }
    // The first error wins, since later ones would only be consequences of it. The result is false
    // in each case, so a handler can return the call directly and stop the parser.
    bool fail(std::size_t offset, const std::string& message) {
        if (!error_) error_ = json_error(text_, offset, message);
        return false;
    }

    // Both handlers push on each opening and pop on each end. The list serves only to word the
    // errors for input that ends too early.
    std::vector<char> containers_;  // '{' or '[' for each open container

private:
    std::string syntax_message(std::size_t position, const nlohmann::detail::exception& ex) const {
        // The library uses id 406 for a number that does not fit a double, such as 1e999.
        if (ex.id == 406) return "number out of range";
        std::string what = ex.what();
        if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
        if (what.rfind("parse error", 0) == 0) {
            if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
        }
        // Gives the last byte before `end` that is not white space, or a NUL when there is none.
        // It tells what the parser was waiting for.
        auto last_before = [&](std::size_t end) -> char {
            while (end > 0 && is_json_space(text_[end - 1])) --end;
            return end > 0 ? text_[end - 1] : '\0';
        };
        if (position >= text_.size()) {
            if (what.find("missing closing quote") != std::string::npos) return "EOF while parsing a string";
            if (what.find("unexpected end of input") != std::string::npos) {
                char last = last_before(text_.size());
                // `{"a":` and `[1,` lack a value, while `{"a":1,` lacks the rest of an object and
                // `[1` the rest of a list. The test for no open container comes first because
                // back() on an empty vector is undefined.
                if (containers_.empty() || last == ':' || (last == ',' && containers_.back() == '['))
                    return "EOF while parsing a value";
                return containers_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
            }
        }
        // In "[1,]" the parser stops after four bytes: the byte just read is the bracket and the
        // last one before it is the comma.
        if (position > 0 && position <= text_.size() &&
            (text_[position - 1] == '}' || text_[position - 1] == ']') && last_before(position - 1) == ',')
            return "trailing comma";
        return what;
    }
};

// Uses the writer's escaping, so control characters in a payload's text do not reach an error
// message raw.
std::string quoted(std::string_view s) {
    std::string out;
    append_json_string(out, s);
    return out;
}

// ---------------------------------------------------------------------------
// Streaming decoder for the wire records.

struct Scalar {
    // Tells which one of the members below holds the value; the others keep their defaults.
    enum class Kind { Null, Bool, Int, Uint, Float, String } kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    // A view of the parser's own string, valid only during the event, so whoever keeps the text
    // must copy it.
    std::string_view s;
};

// Words a value for the "invalid type" and "invalid value" errors, for example integer `-3` or
// boolean `true`.
std::string describe(const Scalar& v) {
    switch (v.kind) {
    case Scalar::Kind::Null: return "null";
    case Scalar::Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Int: return "integer `" + std::to_string(v.i) + "`";
    case Scalar::Kind::Uint: return "integer `" + std::to_string(v.u) + "`";
    case Scalar::Kind::Float: return "floating point `" + json_f64_text(v.f) + "`";
    case Scalar::Kind::String: return "string " + quoted(v.s);
    }
    return "value";
}

// Declared ahead because the frames take a Decoder while the Decoder owns the frames.
class Decoder;

// One open JSON container (or the top level) and what its values go into.
class DecodeFrame {
public:
    // Frames are destroyed through a pointer to this base, which needs a virtual destructor.
    virtual ~DecodeFrame() = default;
    // The default suits frames that ignore keys. A list or the top level gets none, as an object
    // inside them pushes a frame of its own.
    virtual bool key(Decoder&, std::string_view) { return true; }
    // Returning false stops the parse, and the frame should have stored an error through the
    // decoder before that.
    virtual bool scalar(Decoder& d, const Scalar& v) = 0;
    // On success exactly one frame must have been pushed, because the end of the container pops
    // exactly one.
    virtual bool open(Decoder& d, bool array) = 0;
    // The container ends; the decoder pops the frame afterwards.
    virtual bool close(Decoder&) { return true; }
};

// Passes each SAX event to the frame on top of the stack. A frame writes scalars into its target
// and pushes another frame when a container opens, so the stack mirrors the nesting of the payload
// and no tree is built.
class Decoder : public SaxBase {
public:
    using SaxBase::SaxBase;

    bool push(std::unique_ptr<DecodeFrame> frame) {
        // The frame for the top level takes one place. With 128 containers open the stack holds
        // 129 frames, so the 129th container is refused.
        if (stack_.size() > kMaxDepth) return error_here("recursion limit exceeded");
        stack_.push_back(std::move(frame));
        return true;
    }
    // Reports at the offset of the current event, which each event must therefore set before it
    // calls a frame.
    bool error_here(const std::string& message) { return fail(event_offset_, message); }
    bool invalid_type(const Scalar& v, const std::string& expected) {
        return error_here("invalid type: " + describe(v) + ", expected " + expected);
    }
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
        // No copy is made here; Codec<std::string> copies the text when a field wants it.
        v.s = s;
        return scalar_at(consumed(), v);
    }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(std::string& k) {
        // Set before the call, so that a duplicate field is reported at the repeated key and not
        // at its value.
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
        containers_.push_back(array ? '[' : '{');
        event_offset_ = consumed();
        // The frame around the new container decides what becomes of it: a record, a list,
        // something to skip, or an error.
        return stack_.back()->open(*this, array);
    }
    bool close() {
        containers_.pop_back();
        event_offset_ = consumed();
        // The frame checks for missing fields while it is still on the stack. With the offset set
        // just above, such an error points at the closing bracket.
        if (!stack_.back()->close(*this)) return false;
        stack_.pop_back();
        return true;
    }

    // The bottom entry is the top-level frame, which decode_record pushes before the parse. The
    // events rely on that when they call back() without a test.
    std::vector<std::unique_ptr<DecodeFrame>> stack_;
    std::size_t event_offset_ = 0;
};

// Skips a container and everything inside it.
class SkipFrame : public DecodeFrame {
public:
    bool scalar(Decoder&, const Scalar&) override { return true; }
    // Each nested container gets a skipping frame too, because the decoder pops one frame at each
    // closing bracket.
    bool open(Decoder& d, bool) override { return d.push(std::make_unique<SkipFrame>()); }
};

// Ties a field type to its decoding: scalar() for plain values, open() for containers and
// expecting() for the wording of errors. The general template has no definition, so a field of an
// unsupported type does not compile.
template <typename T>
struct Codec;

template <>
struct Codec<std::uint32_t> {
    static std::string expecting() { return "u32"; }
    static bool scalar(Decoder& d, std::uint32_t& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::Uint) {
            // 4294967295 still fits; 4294967296 is refused here rather than wrapped to 0.
            if (v.u > std::numeric_limits<std::uint32_t>::max()) return d.invalid_value(v, expecting());
            out = static_cast<std::uint32_t>(v.u);
            return true;
        }
        if (v.kind == Scalar::Kind::Int) {
            // The parser reports a number as signed only when it has a minus sign. After this test
            // only "-0" is left, so the cast below needs no upper limit.
            if (v.i < 0) return d.invalid_value(v, expecting());
            out = static_cast<std::uint32_t>(v.i);
            return true;
        }
        return d.invalid_type(v, expecting());
    }
    static bool open(Decoder& d, std::uint32_t&, bool array) { return d.invalid_container(array, expecting()); }
};

template <>
struct Codec<std::uint64_t> {
    static std::string expecting() { return "u64"; }
    static bool scalar(Decoder& d, std::uint64_t& out, const Scalar& v) {
        if (v.kind == Scalar::Kind::Uint) {
            // No range check is needed, since the parser delivers whole numbers above
            // 18446744073709551615 as floating point, and those are refused as an invalid type.
            // The same happens to 1.0.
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
        // All three number kinds are taken, as a sender may write 2 or 2.0 for the same value.
        // Integers above 2 to the power 53 may be rounded to the nearest double.
        switch (v.kind) {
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
        // Null is refused here as well; only an optional field accepts it.
        if (v.kind != Scalar::Kind::String) return d.invalid_type(v, expecting());
        // Copies the text, because the view ends with the event.
        out.assign(v.s);
        return true;
    }
    static bool open(Decoder& d, std::string&, bool array) { return d.invalid_container(array, expecting()); }
};

// Decodes each element in place, straight into the caller's vector. A nested frame keeps a
// reference to the last element, which stays valid because the vector grows again only after that
// nested container has closed.
template <typename T>
class ListFrame : public DecodeFrame {
public:
    explicit ListFrame(std::vector<T>& out) : out_(out) {}
    bool scalar(Decoder& d, const Scalar& v) override {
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
        if (!array) return d.invalid_container(array, expecting());
        // A list in the payload replaces whatever the field held by default, and an empty list
        // leaves it empty.
        out.clear();
        return d.push(std::make_unique<ListFrame<T>>(out));
    }
};

template <typename T>
struct Codec<std::optional<T>> {
    static std::string expecting() { return Codec<T>::expecting(); }
    static bool scalar(Decoder& d, std::optional<T>& out, const Scalar& v) {
        // Null empties the field and is not an error. For a record's required key it also counts
        // as present, as the key itself has been seen.
        if (v.kind == Scalar::Kind::Null) {
            out.reset();
            return true;
        }
        // Creates a fresh T and decodes into it, so nothing of an earlier value is left.
        return Codec<T>::scalar(d, out.emplace(), v);
    }
    // A container can't be null, so the value is created at once and the inner codec judges the
    // shape.
    static bool open(Decoder& d, std::optional<T>& out, bool array) { return Codec<T>::open(d, out.emplace(), array); }
};

// Records: a table of fields in declared order.
enum Need : bool { Default = false, Required = true };

// Describes one field without its type. The two functions take the record as void*, which must
// point to the same record type that field() was instantiated for.
struct FieldDesc {
    std::string_view key;
    // The two forms of a record have separate rules: Camera's zoom may be missing from an object,
    // but an array must reach its position.
    bool required_in_object;
    bool required_in_array;
    bool (*scalar)(Decoder&, void*, const Scalar&);
    bool (*open)(Decoder&, void*, bool);
};

// Everything RecordFrame needs to know about a record. The position of a field in `fields` is also
// its position in the array form, so changing the order changes what an array payload means.
struct RecordDesc {
    std::string_view name;         // "struct Hello"
    std::string_view length_text;  // "struct Hello with 6 elements"
    std::span<const FieldDesc> fields;
};

template <auto M>
struct MemberOf;
// Takes a pointer to member apart, so that field() can learn the record and the field type from
// its template argument alone.
template <typename R, typename T, T R::*M>
struct MemberOf<M> {
    using Record = R;
    using Type = T;
};

template <auto M>
constexpr FieldDesc field(std::string_view key, Need in_object, Need in_array) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    // The member pointer is a template argument, so the lambdas capture nothing, convert to plain
    // function pointers and let the table be built at compile time.
    return FieldDesc{
        key, in_object == Required, in_array == Required,
        [](Decoder& d, void* r, const Scalar& v) { return Codec<T>::scalar(d, static_cast<R*>(r)->*M, v); },
        [](Decoder& d, void* r, bool array) { return Codec<T>::open(d, static_cast<R*>(r)->*M, array); }};
}

// Fills one record from an object or an array. In an object, key() looks up the field and the next
// value uses the result; in an array, a counter picks the fields in declared order. Checks for
// missing fields wait until the container closes.
class RecordFrame : public DecodeFrame {
public:
    RecordFrame(const RecordDesc& desc, void* record, bool array) : desc_(desc), record_(record), array_(array) {}

    bool key(Decoder& d, std::string_view k) override {
        for (std::size_t i = 0; i < desc_.fields.size(); ++i) {
            if (desc_.fields[i].key != k) continue;
            // Each field has one bit, so a record can have at most 32 fields; State, the largest
            // here, uses 16.
            if (seen_ & (1u << i)) return d.error_here("duplicate field `" + std::string(k) + "`");
            seen_ |= 1u << i;
            pending_ = static_cast<int>(i);
            return true;
        }
        // An unknown key is no error: a scalar after it is dropped and a container is skipped
        // whole, so a sender may add fields.
        pending_ = kSkip;
        return true;
    }
    bool scalar(Decoder& d, const Scalar& v) override {
        int i = next_field(d);
        if (i == kFailed) return false;
        // Returning true without storing anything discards the value of an unknown key.
        if (i == kSkip) return true;
        return desc_.fields[i].scalar(d, record_, v);
    }
    bool open(Decoder& d, bool array) override {
        int i = next_field(d);
        if (i == kFailed) return false;
        if (i == kSkip) return d.push(std::make_unique<SkipFrame>());
        return desc_.fields[i].open(d, record_, array);
    }
    bool close(Decoder& d) override {
        const auto& f = desc_.fields;
        if (array_) {
            // After the loop of elements, next_ is the number received, so only the fields from
            // there on are missing. The message gives the index of the first required one: an
            // AudioFormat array of two elements is reported as "invalid length 2, expected struct
            // AudioFormat with 3 elements".
            for (std::size_t i = next_; i < f.size(); ++i) {
                if (f[i].required_in_array)
                    return d.error_here("invalid length " + std::to_string(i) + ", expected " +
                                        std::string(desc_.length_text));
            }
            return true;
        }
        // Reports the first missing field in declared order, whatever the order of the keys in the
        // payload.
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (!(seen_ & (1u << i)) && f[i].required_in_object)
                return d.error_here("missing field `" + std::string(f[i].key) + "`");
        }
        return true;
    }

private:
    static constexpr int kSkip = -1;
    static constexpr int kFailed = -2;

    int next_field(Decoder& d) {
        if (!array_) return pending_;
        // Unlike an unknown key in an object, an element beyond the last field is an error.
        if (next_ >= desc_.fields.size()) {
            d.error_here("trailing characters");
            return kFailed;
        }
        return static_cast<int>(next_++);
    }

    const RecordDesc& desc_;
    // Borrowed, not owned; the record must stay where it is until the frame is popped.
    void* record_;
    bool array_;
    std::size_t next_ = 0;
    std::uint32_t seen_ = 0;
    // Index of the field named by the last key, or kSkip. The array form does not use it.
    int pending_ = kSkip;
};

// Holds the field table of a record type and has no general definition, which is what the concept
// below tests for.
template <typename R>
struct RecordInfo;

// Selects the record codec for each type with a table. A record used as a member, such as Format,
// should stand above the record that holds it, so that the test already succeeds there.
template <typename R>
concept WireRecord = requires { RecordInfo<R>::desc; };

template <WireRecord R>
struct Codec<R> {
    static std::string expecting() { return std::string(RecordInfo<R>::desc.name); }
    static bool scalar(Decoder& d, R&, const Scalar& v) { return d.invalid_type(v, expecting()); }
    static bool open(Decoder& d, R& out, bool array) {
        // An object and an array are both accepted, and the frame is told which one it has. It
        // writes through the address of `out`.
        return d.push(std::make_unique<RecordFrame>(RecordInfo<R>::desc, &out, array));
    }
};

// The type's name goes into the messages by stringizing. The element count is typed by hand and
// nothing compares it with the list, so a new field needs a new count text too.
#define GF_RECORD(Type, count_text, ...)                                          \
    template <>                                                                   \
    struct RecordInfo<Type> {                                                     \
        static constexpr FieldDesc fields[] = {__VA_ARGS__};                      \
        static constexpr RecordDesc desc{"struct " #Type,                         \
                                         "struct " #Type " with " count_text, fields}; \
    };

// The first flag of each field applies to objects and the second to arrays. A Hello with just
// protocol and name is complete in either form.
GF_RECORD(Hello, "6 elements",
          field<&Hello::protocol>("protocol", Required, Required),
          field<&Hello::name>("name", Required, Required),
          field<&Hello::app>("app", Default, Default),
          field<&Hello::app_version>("appVersion", Default, Default),
          field<&Hello::platform>("platform", Default, Default),
          field<&Hello::id>("id", Default, Default))

template <>
struct RecordInfo<Range<std::uint64_t>> {
    // Written out by hand because the macro would put the template argument into the messages;
    // this way both kinds of range are called "struct Range".
    static constexpr FieldDesc fields[] = {
        field<&Range<std::uint64_t>::min>("min", Required, Required),
        field<&Range<std::uint64_t>::max>("max", Required, Required)};
    static constexpr RecordDesc desc{"struct Range", "struct Range with 2 elements", fields};
};
template <>
struct RecordInfo<Range<double>> {
    static constexpr FieldDesc fields[] = {field<&Range<double>::min>("min", Required, Required),
                                           field<&Range<double>::max>("max", Required, Required)};
    static constexpr RecordDesc desc{"struct Range", "struct Range with 2 elements", fields};
};

GF_RECORD(Format, "3 elements",
          field<&Format::width>("width", Required, Required),
          field<&Format::height>("height", Required, Required),
          field<&Format::fps>("fps", Required, Required))

GF_RECORD(Camera, "7 elements",
          field<&Camera::id>("id", Required, Required),
          field<&Camera::name>("name", Required, Required),
          field<&Camera::position>("position", Required, Required),
          field<&Camera::lens>("lens", Required, Required),
          field<&Camera::zoom>("zoom", Default, Required),
          field<&Camera::formats>("formats", Required, Required),
          field<&Camera::features>("features", Default, Default))

GF_RECORD(AudioCapabilities, "3 elements",
          field<&AudioCapabilities::codecs>("codecs", Default, Default),
          field<&AudioCapabilities::sample_rates>("sampleRates", Default, Default),
          field<&AudioCapabilities::channels>("channels", Default, Default))

GF_RECORD(Capabilities, "4 elements",
          field<&Capabilities::cameras>("cameras", Required, Required),
          field<&Capabilities::codecs>("codecs", Default, Default),
          field<&Capabilities::bitrate>("bitrate", Default, Required),
          field<&Capabilities::audio>("audio", Default, Required))

GF_RECORD(State, "16 elements",
          field<&State::camera>("camera", Required, Required),
          field<&State::width>("width", Required, Required),
          field<&State::height>("height", Required, Required),
          field<&State::fps>("fps", Required, Required),
          field<&State::codec>("codec", Required, Required),
          field<&State::bitrate>("bitrate", Required, Required),
          field<&State::zoom>("zoom", Default, Default),
          field<&State::torch>("torch", Default, Default),
          field<&State::stabilization>("stabilization", Default, Default),
          field<&State::mirror>("mirror", Default, Default),
          field<&State::thermal>("thermal", Default, Default),
          field<&State::battery>("battery", Default, Required),
          field<&State::charging>("charging", Default, Default),
          field<&State::audio>("audio", Default, Default),
          field<&State::mic_permission>("micPermission", Default, Default),
          field<&State::camera_paused>("cameraPaused", Default, Default))

GF_RECORD(StreamFormat, "6 elements",
          field<&StreamFormat::codec>("codec", Required, Required),
          field<&StreamFormat::width>("width", Required, Required),
          field<&StreamFormat::height>("height", Required, Required),
          field<&StreamFormat::fps>("fps", Required, Required),
          field<&StreamFormat::rotation>("rotation", Default, Default),
          field<&StreamFormat::mirror>("mirror", Default, Default))

GF_RECORD(AudioFormat, "3 elements",
          field<&AudioFormat::codec>("codec", Required, Required),
          field<&AudioFormat::sample_rate>("sampleRate", Required, Required),
          field<&AudioFormat::channels>("channels", Required, Required))

GF_RECORD(PairProof, "1 element",
          field<&PairProof::proof>("proof", Required, Required))

GF_RECORD(PairResult, "2 elements",
          field<&PairResult::accepted>("accepted", Required, Required),
          field<&PairResult::reason>("reason", Default, Default))

GF_RECORD(ErrorMsg, "2 elements",
          field<&ErrorMsg::code>("code", Required, Required),
          field<&ErrorMsg::message>("message", Default, Default))

#undef GF_RECORD

// The top level: exactly one record.
template <typename R>
class RootFrame : public DecodeFrame {
public:
    explicit RootFrame(R& out) : out_(out) {}
    // A record's codec refuses scalars, so a payload such as 5 or null ends as an invalid type.
    bool scalar(Decoder& d, const Scalar& v) override { return Codec<R>::scalar(d, out_, v); }
    bool open(Decoder& d, bool array) override { return Codec<R>::open(d, out_, array); }

private:
    R& out_;
};

// The parser would skip a byte order mark without a word, so both readers look for it themselves
// and refuse it.
bool starts_with_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

// Decodes one whole payload: the parse fills the record in place, and it is returned only when
// nothing but white space follows. On failure the half-filled record is dropped and the caller
// gets only the error.
template <typename R>
Result<R> decode_record(std::string_view payload) {
    if (starts_with_bom(payload)) return json_error(payload, 1, "expected value");
    // Value-initialized, so optional fields that the payload leaves out keep the defaults of the
    // record.
    R record{};
    Decoder decoder(payload);
    // Must come before the parse, as the events use the top of the stack at once. The result can
    // be ignored, because an empty stack is far from the depth limit.
    decoder.push(std::make_unique<RootFrame<R>>(record));
    if (!SaxBase::run(decoder)) {
        if (decoder.error_) return std::move(*decoder.error_);
        // A fallback for a failed parse that left no error behind.
        return json_error(payload, 0, "invalid JSON");
    }
    if (auto rest = decoder.check_rest()) return std::move(*rest);
    return record;
}

// ---------------------------------------------------------------------------
// A DOM that keeps repeated object keys (nlohmann's own parser would keep
// only one), for the settings file.

class DomBuilder : public SaxBase {
public:
    using SaxBase::SaxBase;

    // add() returns a valid pointer in each of its cases, so the scalar events always let the
    // parse go on.
    bool null() { return add(JsonValue(nullptr)) != nullptr; }
    bool boolean(bool b) { return add(JsonValue(b)) != nullptr; }
    // Signed, unsigned and floating point numbers stay distinct in the tree, and the settings
    // readers depend on it to tell 30 from 30.0 or -30.
    bool number_integer(json::number_integer_t i) { return add(JsonValue(i)) != nullptr; }
    bool number_unsigned(json::number_unsigned_t u) { return add(JsonValue(u)) != nullptr; }
    bool number_float(json::number_float_t f, const std::string&) { return add(JsonValue(f)) != nullptr; }
    bool string(std::string& s) { return add(JsonValue(std::move(s))) != nullptr; }
    bool start_object(std::size_t) { return open(JsonValue::object(), '{'); }
    bool start_array(std::size_t) { return open(JsonValue::array(), '['); }
    bool key(std::string& k) {
        // Held until the value arrives. add() moves it out before a nested object can deliver keys
        // of its own.
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    JsonValue root_;

private:
    // Puts a value where the parse stands: at the root, at the end of the open array, or into the
    // open object under the stored key. Returns the stored place, so that open() can go on filling
    // it.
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
        // With 128 containers open the next one is refused, the same limit as in the decoder,
        // where the top-level frame takes one more place.
        if (stack_.size() >= kMaxDepth) return fail(consumed(), "recursion limit exceeded");
        containers_.push_back(kind);
        // add() runs before the push, so the new container is put into its parent and not into
        // itself.
        stack_.push_back(add(std::move(v)));
        return true;
    }
    bool close() {
        containers_.pop_back();
        stack_.pop_back();
        return true;
    }

    // The open containers, as pointers into the tree under root_. A parent grows only after its
    // open child has closed, so no pointer still in use is left behind by a reallocation.
    std::vector<JsonValue*> stack_;
    std::string key_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Wire readers and writers.

Result<Hello> parse_hello(std::string_view p) { return decode_record<Hello>(p); }
Result<Capabilities> parse_capabilities(std::string_view p) { return decode_record<Capabilities>(p); }
Result<State> parse_state(std::string_view p) { return decode_record<State>(p); }
Result<StreamFormat> parse_stream_format(std::string_view p) { return decode_record<StreamFormat>(p); }
Result<AudioFormat> parse_audio_format(std::string_view p) { return decode_record<AudioFormat>(p); }
Result<PairProof> parse_pair_proof(std::string_view p) { return decode_record<PairProof>(p); }
Result<PairResult> parse_pair_result(std::string_view p) { return decode_record<PairResult>(p); }
Result<ErrorMsg> parse_error_msg(std::string_view p) { return decode_record<ErrorMsg>(p); }

namespace {

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

void string_member(JsonWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string_value(value);
}

}  // namespace

std::vector<std::uint8_t> hello_json(const Hello& h) {
    JsonWriter w(false);
    w.begin_object();
    w.key("protocol");
    w.uint_value(h.protocol);
    string_member(w, "name", h.name);
    string_member(w, "app", h.app);
    string_member(w, "appVersion", h.app_version);
    string_member(w, "platform", h.platform);
    // An absent id is left out rather than written as null.
    if (h.id) string_member(w, "id", *h.id);
    w.end_object();
    return to_bytes(w.text());
}

std::vector<std::uint8_t> pair_request_json(const PairRequest& r) {
    JsonWriter w(false);
    w.begin_object();
    string_member(w, "mode", r.mode);
    string_member(w, "name", r.name);
    w.end_object();
    return to_bytes(w.text());
}

std::vector<std::uint8_t> pair_result_json(const PairResult& r) {
    JsonWriter w(false);
    w.begin_object();
    w.key("accepted");
    w.bool_value(r.accepted);
    // Left out when absent; the reader's table gives this field a default, so the result still
    // reads back.
    if (r.reason) string_member(w, "reason", *r.reason);
    w.end_object();
    return to_bytes(w.text());
}

std::vector<std::uint8_t> error_msg_json(const ErrorMsg& e) {
    JsonWriter w(false);
    w.begin_object();
    string_member(w, "code", e.code);
    string_member(w, "message", e.message);
    w.end_object();
    return to_bytes(w.text());
}

// Writes only the members that are set, so a request names just what it wants to change. One with
// nothing set becomes "{}".
std::vector<std::uint8_t> camera_request_json(const CameraRequest& r) {
    JsonWriter w(false);
    w.begin_object();
    auto text = [&](const char* k, const std::optional<std::string>& v) {
        if (v) string_member(w, k, *v);
    };
    // Takes any optional whose value converts to a 64-bit unsigned integer, so fields of different
    // widths can share it.
    auto uint = [&](const char* k, const auto& v) {
        if (v) {
            w.key(k);
            w.uint_value(*v);
        }
    };
    auto flag = [&](const char* k, const std::optional<bool>& v) {
        if (v) {
            w.key(k);
            w.bool_value(*v);
        }
    };
    text("camera", r.camera);
    uint("width", r.width);
    uint("height", r.height);
    uint("fps", r.fps);
    text("codec", r.codec);
    uint("bitrate", r.bitrate);
    if (r.zoom) {
        w.key("zoom");
        w.f64_value(*r.zoom);
    }
    flag("torch", r.torch);
    flag("stabilization", r.stabilization);
    flag("mirror", r.mirror);
    flag("audio", r.audio);
    w.end_object();
    return to_bytes(w.text());
}

// ---------------------------------------------------------------------------
// JsonWriter.

namespace {

template <typename F>
std::string float_text(F v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string json_f64_text(double v) { return float_text(v); }
std::string json_f32_text(float v) { return float_text(v); }

void append_json_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, pass
        // the test for control characters and be escaped wrongly.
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
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A value at the top level has no siblings, so neither a comma nor a line break is due.
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent();
}

void JsonWriter::key(std::string_view k) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    if (pretty_) newline_indent();
    // Keys are escaped like any other text, so a quotation mark in a key cannot end it early.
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
    bool items = has_items_.back();
    has_items_.pop_back();
    // An empty container gets no line break, which keeps "{}" on one line in pretty output.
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

// ---------------------------------------------------------------------------
// Parsed values.

Result<JsonValue> parse_json_value(std::string_view text) {
    if (starts_with_bom(text)) return json_error(text, 1, "expected value");
    // Borrows `text` only for this call; the strings in the finished tree are the tree's own.
    DomBuilder builder(text);
    if (!SaxBase::run(builder)) {
        if (builder.error_) return std::move(*builder.error_);
        return json_error(text, 0, "invalid JSON");
    }
    if (auto rest = builder.check_rest()) return std::move(*rest);
    return std::move(builder.root_);
}

// ---------------------------------------------------------------------------
// Looks, backgrounds and effects.

namespace {

// The order must match the values of Look, as the index is cast to a Look when reading and a Look
// to an index when writing.
constexpr std::string_view kLookWords[kLookCount] = {"warm", "cool", "black_white", "vivid",
                                                     "studio", "fade", "none"};

Look look_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kLookCount; ++i)
        if (kLookWords[i] == word) return static_cast<Look>(i);
    // An unknown word is no error, so text with a look that is not in the table still loads,
    // without a look. The comparison is case sensitive.
    return Look::None;
}

// A JSON number as the nearest 32-bit float; beyond its range, infinity.
float to_f32(double d) {
    // NaN fails both comparisons below, so it is handled on its own.
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // Casting a double outside the range of float is undefined, so such values are caught first.
    // 1e39 becomes infinity, which a later clamp brings back to its limit.
    if (d > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
    if (d < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Decodes one UTF-8 code point at `i` (invalid bytes count as one byte that
// is not white space).
char32_t next_code_point(std::string_view s, std::size_t i, std::size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c < 0x80) return c;
    // The lead byte gives the length of the sequence: 0xE3 means three bytes. A stray continuation
    // byte gives 0 and is treated as invalid.
    int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0xFFFD;
    // Keeps the payload bits of the lead byte; for three bytes the mask is 0x0F. E3 80 80 starts
    // with 3 and, after two shifts by six bits, becomes U+3000.
    char32_t cp = c & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Set only after all continuation bytes have passed, so a broken sequence advances by a single
    // byte and the next one gets its own chance.
    len = static_cast<std::size_t>(n);
    return cp;
}

// The code points that Unicode classes as white space. The zero width space U+200B is not among
// them, so a text made of it does not count as blank.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_blank(std::string_view s) {
    // next_code_point sets `len` in the condition, before the loop adds it to `i`. An empty text
    // never enters the loop and counts as blank.
    for (std::size_t i = 0, len = 0; i < s.size(); i += len)
        if (!is_unicode_space(next_code_point(s, i, len))) return false;
    return true;
}

float clamp_adjustment(float v) {
    // std::clamp would hand NaN back unchanged, as each comparison with it is false. Infinities
    // need no such care and end at -1 or 1.
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, -1.0f, 1.0f);
}

// Members of an object, repeated keys included.
const JsonValue::object_t::Container& members(const JsonValue& v) {
    // Gives the plain list of pairs, since a lookup by key would show only one of several equal
    // keys. `v` must be an object, or get_ref throws.
    return static_cast<const JsonValue::object_t::Container&>(v.get_ref<const JsonValue::object_t&>());
}

// The one member named `key`: none when missing, an error when repeated.
Result<const JsonValue*> unique_member(const JsonValue& object, std::string_view key) {
    // Callers have three outcomes to tell apart: an error, a null pointer for a missing key, and a
    // pointer into `object`, valid only as long as that value.
    const JsonValue* found = nullptr;
    for (const auto& [k, v] : members(object)) {
        if (k != key) continue;
        if (found) return error_from_text("duplicate field `" + std::string(key) + "`");
        found = &v;
    }
    return found;
}

Result<float> adjustment_from_value(const JsonValue& v, std::string_view key) {
    if (!v.is_number()) return error_from_text("`" + std::string(key) + "` must be a number");
    // The range is not checked here; 5 passes as it is and becomes 1 in sanitize_effects.
    return to_f32(v.get<double>());
}

// Accepts {"mode": "blur", "strength": 0.5} as well as ["blur", 0.5]. Anything unusable gives
// nullopt without a reason, because the one caller replaces it with the default background.
std::optional<Background> background_variant(const JsonValue& value) {
    std::string mode;
    const JsonValue* strength = nullptr;
    const JsonValue* path = nullptr;
    if (value.is_object()) {
        auto m = unique_member(value, "mode");
        // A repeated, a missing and a non-text mode are treated alike. The tests stand in this
        // order because the pointer can be used only after the first two.
        if (!m.ok() || !*m || !(*m)->is_string()) return std::nullopt;
        mode = (*m)->get<std::string>();
        // Both members are looked up, but only the one belonging to the mode may cause a refusal:
        // a repeated path does not matter to a blur.
        auto s = unique_member(value, "strength");
        auto p = unique_member(value, "path");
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
        // "off" stands alone in the array, while other modes may have one value after them. A lone
        // ["blur"] passes here and is refused below for want of a strength.
        std::size_t fields = mode == "off" ? 0 : 1;
        if (value.size() > 1 + fields) return std::nullopt;
        // The conditional selects the variable to assign. An unknown mode sets `path`, which has
        // no effect, as the function then ends in nullopt.
        if (value.size() > 1) (mode == "blur" ? strength : path) = &value[1];
    } else {
        return std::nullopt;
    }
    if (mode == "off") return Background{};
    if (mode == "blur") {
        if (!strength || !strength->is_number()) return std::nullopt;
        return Background{BackgroundBlur{to_f32(strength->get<double>())}};
    }
    if (mode == "image") {
        if (!path || !path->is_string()) return std::nullopt;
        return Background{BackgroundImage{path->get<std::string>()}};
    }
    return std::nullopt;
}

}  // namespace

std::string_view look_json_text(Look look) {
    auto i = static_cast<std::size_t>(look);
    // A value outside the table would read past its end, so it is written as "none".
    return i < kLookCount ? kLookWords[i] : "none";
}

Background sanitize_background(const Background& background) {
    if (const auto* blur = background.blur()) {
        float s = blur->strength;
        // NaN gets 0.6 because clamping would let it through. Other strengths are moved to the
        // nearest end of 0 to 1, so 7 becomes 1.
        if (std::isnan(s)) s = 0.6f;
        return BackgroundBlur{std::clamp(s, 0.0f, 1.0f)};
    }
    if (const auto* image = background.image()) {
        const std::string& p = image->path;
        // Such a path turns the background off instead of failing. A NUL inside it would cut the
        // path short in system calls that take C strings, and the size limit counts bytes, not
        // characters.
        if (p.size() > 4096 || p.find('\0') != std::string::npos || is_blank(p)) return Background{};
        return background;
    }
    return Background{};
}

// Brings the numbers and the background into range and leaves the look as it is. The lenient
// readers all end here, since the strict ones accept numbers of any size.
Effects sanitize_effects(const Effects& e) {
    Effects out = e;
    out.brightness = clamp_adjustment(e.brightness);
    out.contrast = clamp_adjustment(e.contrast);
    out.saturation = clamp_adjustment(e.saturation);
    out.temperature = clamp_adjustment(e.temperature);
    out.background = sanitize_background(e.background);
    return out;
}

Result<Look> read_look(const JsonValue& value) {
    if (value.is_string()) return look_from_word(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // Besides a plain word, an object with a single key and a null value is accepted, such as
        // {"warm": null}. The size test comes first so that front() has something to return.
        const auto& m = members(value);
        if (m.size() == 1 && m.front().second.is_null()) return look_from_word(m.front().first);
    }
    return error_from_message("`look` must be a look name");
}

Background read_background(const JsonValue& value) {
    // Never fails: whatever cannot be read becomes the default background.
    return sanitize_background(background_variant(value).value_or(Background{}));
}

// The strict reader: the first wrong member fails the whole value, and numbers are not yet
// clamped. Members that are left out keep the defaults of Effects.
Result<Effects> effects_from_value(const JsonValue& value) {
    Effects e;
    // Stores one field by its index, which means the same for a key's place in `keys` and for a
    // place in the array form. Both loops below can therefore share it.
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
        // Index 5, the background, is the one field that cannot fail.
        default:
            e.background = read_background(v);
            return {};
        }
    };
    static constexpr std::string_view keys[] = {"look", "brightness", "contrast",
                                                "saturation", "temperature", "background"};
    if (value.is_object()) {
        unsigned seen = 0;
        for (const auto& [k, v] : members(value)) {
            // Each key is compared with the known names, and one that matches none of them is
            // passed over.
            for (std::size_t i = 0; i < 6; ++i) {
                if (k != keys[i]) continue;
                if (seen & (1u << i)) return error_from_text("duplicate field `" + k + "`");
                seen |= 1u << i;
                GF_TRY_VOID(set(i, v));
            }
        }
        return e;
    }
    if (value.is_array()) {
        if (value.size() > 6) return error_from_message("effects have at most 6 elements");
        // An array may be shorter than six: ["warm", 0.2] sets the look and the brightness and
        // leaves the rest alone.
        for (std::size_t i = 0; i < value.size(); ++i) GF_TRY_VOID(set(i, value[i]));
        return e;
    }
    return error_from_message("effects must be an object or an array");
}

Effects read_effects(const JsonValue& value) {
    auto e = effects_from_value(value);
    // One wrong member discards all the effects, not just itself, so the result is never a mix of
    // read and default values.
    return sanitize_effects(e.ok() ? *e : Effects{});
}

Result<Effects> read_effects(std::string_view text) {
    // Only text that is not valid JSON is an error here; valid JSON of the wrong shape gives the
    // default effects.
    GF_TRY(JsonValue value, parse_json_value(text));
    return read_effects(value);
}

void write_float_member(JsonWriter& w, std::string_view key, float value) {
    w.key(key);
    // NaN or infinity would be written as null, which the readers refuse as a number, so such
    // values have to be removed before writing.
    w.f32_value(value);
}

// Writes one complete value, so inside an object the caller must have written its key first.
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
    // Only the member that belongs to the mode is written; a background that is off consists of
    // its mode alone.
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

// ---------------------------------------------------------------------------
// Settings and scenes.

Scene default_scene() { return Scene{}; }

std::vector<SceneSlot> default_scenes() {
    Scene meeting;
    meeting.name = "Meeting";
    meeting.effects.look = Look::Studio;
    Scene streaming;
    streaming.name = "Streaming";
    streaming.effects.look = Look::Vivid;
    streaming.fps = 60;
    streaming.bitrate = 12000000;
    Scene low_light;
    low_light.name = "Low light";
    low_light.effects.brightness = 0.2f;
    low_light.effects.contrast = -0.05f;
    low_light.stabilization = false;
    // The empty fourth entry fills the list up to the four slots that read_scene_slots also
    // returns. Members not set above keep the defaults of Scene.
    return {meeting, streaming, low_light, std::nullopt};
}

Settings default_settings() { return Settings{}; }

namespace {

Error bad_member(std::string_view key, std::string_view what) {
    return error_from_text("`" + std::string(key) + "` must be " + std::string(what));
}

Status read_u32(const JsonValue& v, std::string_view key, std::uint32_t& out) {
    // The kind is tested before the value, so -1 is never read as a huge unsigned number and 30.0
    // is refused like any other fraction.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return {};
    }
    // is_number_integer also holds for unsigned values, so those are ruled out separately. What
    // remains was written with a minus sign, and of that only zero is accepted.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0) {  // "-0"
        out = 0;
        return {};
    }
    return bad_member(key, "an integer from 0 to 4294967295");
}

Status read_u64(const JsonValue& v, std::string_view key, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return {};
    }
    // Unsigned values have returned already, so this can only match "-0"; other negative numbers
    // reach the error.
    if (v.is_number_integer() && v.get<std::int64_t>() == 0) {
        out = 0;
        return {};
    }
    return bad_member(key, "a non-negative integer");
}

Status read_bool(const JsonValue& v, std::string_view key, bool& out) {
    if (!v.is_boolean()) return bad_member(key, "true or false");
    out = v.get<bool>();
    return {};
}

Status read_text(const JsonValue& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return bad_member(key, "a text");
    out = v.get<std::string>();
    return {};
}

Status read_optional_text(const JsonValue& v, std::string_view key, std::optional<std::string>& out) {
    // Null clears the field, while a key missing from the file never gets here and leaves the
    // default in place.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return bad_member(key, "a text or null");
    out = v.get<std::string>();
    return {};
}

// Reads an object (any order, unknown keys skipped, a repeated key refused)
// or an array (declared order, at most keys.size() elements) through `set`.
template <typename Set>
Status read_fields(const JsonValue& value, std::span<const std::string_view> keys, std::string_view what, Set set) {
    if (value.is_object()) {
        // One flag per key, sized at run time, so the list of keys may have any length.
        std::vector<bool> seen(keys.size());
        for (const auto& [k, v] : members(value)) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (k != keys[i]) continue;
                if (seen[i]) return error_from_text("duplicate field `" + k + "`");
                seen[i] = true;
                // Runs in the order of the file, so of several wrong members the first in the file
                // is the one reported.
                GF_TRY_VOID(set(i, v));
            }
        }
        return {};
    }
    if (value.is_array()) {
        if (value.size() > keys.size())
            return error_from_text("too many elements for " + std::string(what) + " (at most " +
                                   std::to_string(keys.size()) + ")");
        // A shorter array is allowed, and the fields after its end stay as they were.
        for (std::size_t i = 0; i < value.size(); ++i) GF_TRY_VOID(set(i, value[i]));
        return {};
    }
    return error_from_text(std::string(what) + " must be an object or an array");
}

// The index of a key is its case number in scene_from_value and its position in the array form. A
// new key has to be added in both places, and in write_scene to be saved.
constexpr std::string_view kSceneKeys[] = {"name",  "position", "lens",   "width",  "height",
                                           "fps",   "codec",    "bitrate", "zoom", "mirror",
                                           "torch", "stabilization", "effects"};

Result<Scene> scene_from_value(const JsonValue& value) {
    Scene s;
    GF_TRY_VOID(read_fields(value, kSceneKeys, "a scene", [&](std::size_t i, const JsonValue& v) -> Status {
        std::string_view key = kSceneKeys[i];
        switch (i) {
        case 0: return read_text(v, key, s.name);
        case 1: return read_text(v, key, s.position);
        case 2: return read_text(v, key, s.lens);
        case 3: return read_u32(v, key, s.width);
        case 4: return read_u32(v, key, s.height);
        case 5: return read_u32(v, key, s.fps);
        case 6: return read_text(v, key, s.codec);
        case 7: return read_u64(v, key, s.bitrate);
        case 8:
            // Whole numbers are accepted too and converted to double; no range is enforced.
            if (!v.is_number()) return bad_member(key, "a number");
            s.zoom = v.get<double>();
            return {};
        case 9: return read_bool(v, key, s.mirror);
        case 10: return read_bool(v, key, s.torch);
        case 11: return read_bool(v, key, s.stabilization);
        default: {
            // The strict reader is used here, so wrong effects make the scene fail, unlike the
            // effects of the settings themselves. A wrong background still falls back alone.
            GF_TRY(s.effects, effects_from_value(v));
            return {};
        }
        }
    }));
    return s;
}

// All or nothing: one bad scene fails the list, and read_scene_slots then takes the default
// scenes.
Result<std::vector<SceneSlot>> scene_slots_from_value(const JsonValue& value) {
    if (!value.is_array()) return error_from_message("`scenes` must be a list");
    std::vector<SceneSlot> slots;
    for (const auto& element : value) {
        if (element.is_null()) {
            // Adds an empty slot, so that the scenes after it keep their positions.
            slots.emplace_back();
            continue;
        }
        // Numbers and texts are refused here with a message of their own, before scene_from_value
        // could give its more general one.
        if (!element.is_object() && !element.is_array()) return error_from_message("a scene must be an object or null");
        GF_TRY(Scene scene, scene_from_value(element));
        slots.emplace_back(std::move(scene));
    }
    return slots;
}

// Parallel to the cases in settings_from_value, as kSceneKeys is to those of a scene; the array
// form relies on this order too.
constexpr std::string_view kSettingsKeys[] = {
    "width",     "height",        "fps",          "hw_decode",      "device",       "auto_connect",
    "last_phone", "last_phone_id", "close_to_tray", "onboarded",     "effects",      "captures_dir",
    "capture_format", "scenes",    "mic_auto",     "mic_gain_db"};

Result<Settings> settings_from_value(const JsonValue& value) {
    Settings s;
    GF_TRY_VOID(read_fields(value, kSettingsKeys, "the settings", [&](std::size_t i, const JsonValue& v) -> Status {
        std::string_view key = kSettingsKeys[i];
        switch (i) {
        case 0: return read_u32(v, key, s.width);
        case 1: return read_u32(v, key, s.height);
        case 2: return read_u32(v, key, s.fps);
        case 3: return read_bool(v, key, s.hw_decode);
        case 4: return read_text(v, key, s.device);
        case 5: return read_bool(v, key, s.auto_connect);
        case 6: return read_optional_text(v, key, s.last_phone);
        case 7: return read_optional_text(v, key, s.last_phone_id);
        case 8: return read_bool(v, key, s.close_to_tray);
        case 9: return read_bool(v, key, s.onboarded);
        // Cannot fail, so damaged effects cost the user only the effects and not the other
        // settings.
        case 10: s.effects = read_effects(v); return {};
        case 11: return read_optional_text(v, key, s.captures_dir);
        case 12:
            // The comparison is with a JSON string, so a number or null equals neither word and
            // ends in the error.
            if (v == "mp4") s.capture_format = CaptureFormat::Mp4;
            else if (v == "mkv") s.capture_format = CaptureFormat::Mkv;
            else return bad_member(key, "\"mp4\" or \"mkv\"");
            return {};
        // Also lenient: an unusable list is replaced by the default scenes, and the rest of the
        // file still counts.
        case 13: s.scenes = read_scene_slots(v); return {};
        case 14: return read_bool(v, key, s.mic_auto);
        default:
            if (!v.is_number()) return bad_member(key, "a number");
            // Saturate: an infinite gain would be saved as null, which no
            // later load accepts.
            s.mic_gain_db = std::clamp(to_f32(v.get<double>()), -FLT_MAX, FLT_MAX);
            return {};
        }
    }));
    return s;
}

// Writes the members in the order of kSceneKeys. All of them are written, so a saved scene does
// not depend on the defaults when it is read again.
void write_scene(JsonWriter& w, const Scene& s) {
    w.begin_object();
    string_member(w, "name", s.name);
    string_member(w, "position", s.position);
    string_member(w, "lens", s.lens);
    w.key("width");
    w.uint_value(s.width);
    w.key("height");
    w.uint_value(s.height);
    w.key("fps");
    w.uint_value(s.fps);
    string_member(w, "codec", s.codec);
    w.key("bitrate");
    w.uint_value(s.bitrate);
    w.key("zoom");
    w.f64_value(s.zoom);
    w.key("mirror");
    w.bool_value(s.mirror);
    w.key("torch");
    w.bool_value(s.torch);
    w.key("stabilization");
    w.bool_value(s.stabilization);
    w.key("effects");
    write_effects_pretty(w, s.effects);
    w.end_object();
}

// Writes null for an absent text where the wire writers leave the key out. read_optional_text
// turns it back into an absent value.
void optional_text_member(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string_value(*v);
    else w.null_value();
}

// Reads a whole regular file; anything else (a folder, a pipe) is an error
// rather than a hang.
Result<std::string> read_regular_file(const fs::path& path) {
    // Without O_NONBLOCK, opening a pipe that has no writer would block before its type could be
    // checked. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return io_error(errno);
    struct stat st {};
    // The check uses the open descriptor and not the path, so it is about the very file that is
    // read below, even if the path changes in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A failed fstat leaves the zeroed struct, which is not a folder, so it is reported as
        // EINVAL like a pipe or a device.
        int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return Error::io(e, "not a regular file");
    }
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() may overwrite errno.
            int e = errno;
            ::close(fd);
            return io_error(e);
        }
        // Zero bytes mark the end of the file; a short read does not, which is why the loop goes
        // on after one.
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

std::vector<SceneSlot> read_scene_slots(const JsonValue& value) {
    auto read = scene_slots_from_value(value);
    // Taking the default scenes here covers both a value that is not a list and a list with a bad
    // scene in it.
    std::vector<SceneSlot> slots = read.ok() ? std::move(*read) : default_scenes();
    // Cuts a longer list and fills a shorter one with empty slots, so callers can count on exactly
    // four. A list with one scene becomes that scene and three empty slots.
    slots.resize(4);
    for (auto& slot : slots)
        if (slot) slot->effects = sanitize_effects(slot->effects);
    return slots;
}

Result<Settings> settings_from_json(std::string_view text) {
    GF_TRY(JsonValue value, parse_json_value(text));
    return settings_from_value(value);
}

// Writes all the keys in the order of kSettingsKeys, including those that hold defaults. The text
// ends at the closing brace, without a final newline.
std::string settings_to_json(const Settings& s) {
    JsonWriter w(true);
    w.begin_object();
    w.key("width");
    w.uint_value(s.width);
    w.key("height");
    w.uint_value(s.height);
    w.key("fps");
    w.uint_value(s.fps);
    w.key("hw_decode");
    w.bool_value(s.hw_decode);
    string_member(w, "device", s.device);
    w.key("auto_connect");
    w.bool_value(s.auto_connect);
    optional_text_member(w, "last_phone", s.last_phone);
    optional_text_member(w, "last_phone_id", s.last_phone_id);
    w.key("close_to_tray");
    w.bool_value(s.close_to_tray);
    w.key("onboarded");
    w.bool_value(s.onboarded);
    w.key("effects");
    write_effects_pretty(w, s.effects);
    optional_text_member(w, "captures_dir", s.captures_dir);
    // Any format other than Mkv is written as "mp4", so the output is always a word that the
    // reader accepts.
    string_member(w, "capture_format", s.capture_format == CaptureFormat::Mkv ? "mkv" : "mp4");
    w.key("scenes");
    w.begin_array();
    for (const auto& slot : s.scenes) {
        // An empty slot is written as null, because leaving it out would move the later scenes
        // forward.
        if (slot) write_scene(w, *slot);
        else w.null_value();
    }
    w.end_array();
    w.key("mic_auto");
    w.bool_value(s.mic_auto);
    write_float_member(w, "mic_gain_db", s.mic_gain_db);
    w.end_object();
    // Moves the text out, so the writer must not be used for it again.
    return w.take();
}

// Always returns usable settings: from the file when it can be read and understood, otherwise the
// defaults. Problems go to the log only, and the original file is left untouched.
Settings load_settings_from(const fs::path& dir) {
    fs::path path = dir / "settings.json";
    auto data = read_regular_file(path);
    if (!data.ok()) {
        // A missing file is the normal state before the first save and gets no warning. Other
        // failures, such as a folder in its place or a lack of permission, do.
        if (data.error().errnum() != ENOENT) {
            logging::get("glimmerframe_receiver::records")
                ->warn("could not read {}: {}; using the default settings", path.string(), data.error().to_string());
        }
        return default_settings();
    }
    auto settings = settings_from_json(*data);
    if (settings.ok()) return std::move(*settings);

    // Keep the unusable file, so the next save does not destroy what the
    // user may want to mend by hand.
    fs::path bad = dir / "settings.json.bad";
    auto log = logging::get("glimmerframe_receiver::records");
    // Saves the text already in memory and does not read the file again. If even that fails, the
    // defaults are still returned and only the warning differs.
    if (auto kept = write_file_atomically(bad, *data); kept.ok()) {
        log->warn("{} is unusable ({}); using the default settings, a copy is kept in {}", path.string(),
                  settings.error().to_string(), bad.string());
    } else {
        log->warn("{} is unusable ({}); using the default settings, and could not keep a copy: {}",
                  path.string(), settings.error().to_string(), kept.error().to_string());
    }
    return default_settings();
}

Settings load_settings() {
    auto dir = config_dir();
    // Without a configuration folder there is nothing to read, so the defaults apply without a
    // warning.
    if (!dir) return default_settings();
    return load_settings_from(*dir);
}

Status save_settings_to(const fs::path& dir, const Settings& settings) {
    std::error_code ec;
    // The overload with an error code does not throw.
    fs::create_directories(dir, ec);  // a failure shows in the write below
    return write_file_atomically(dir / "settings.json", settings_to_json(settings),
                                 {.temp_stem = "", .follow_target_link = true});
}

void save_settings(const Settings& settings) {
    // The status is dropped, and without a configuration folder nothing is written. A caller that
    // has to know whether the save worked needs save_settings_to.
    if (auto dir = config_dir()) (void)save_settings_to(*dir, settings);
}

}  // namespace glimmerframe
