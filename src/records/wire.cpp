/*
 * Turns frame payloads into wire records and records back into compact JSON. Reading is table
 * driven: a RecordInfo specialisation pairs a record's keys with its member pointers, and
 * decode_record picks the table by type and fills the record. A pong bypasses the tables and goes
 * through two small decoder frames, since a single integer is wanted from it. Writing is by hand:
 * a JsonWriter takes the members in a fixed order, unset optionals are left out, and the text is
 * copied into bytes. For a record that goes both ways, the keys in its table and in its writer
 * must agree.
 */
#include "records/wire.h"

#include "records/json_reader.h"
#include "records/json_writer.h"

namespace glimmerframe {
namespace json_decode {

// The field tables: declared order, and whether each field is required in
// the object form and in the array form.
#define GF_RECORD(Type, count_text, ...)                                          \
    template <>                                                                   \
    struct RecordInfo<Type> {                                                     \
        static constexpr FieldDesc fields[] = {__VA_ARGS__};                      \
        static constexpr RecordDesc desc{"struct " #Type,                         \
                                         "struct " #Type " with " count_text, fields}; \
    };

// The order of these lines is also the order of the elements when the record comes as an array.
// The count text is typed by hand, so a new field means changing "6 elements" as well.
GF_RECORD(Hello, "6 elements",
          field<&Hello::protocol>("protocol", Required, Required),
          field<&Hello::name>("name", Required, Required),
          field<&Hello::app>("app", Default, Default),
          field<&Hello::app_version>("appVersion", Default, Default),
          field<&Hello::platform>("platform", Default, Default),
          field<&Hello::id>("id", Default, Default))

template <>
struct RecordInfo<Range<std::uint64_t>> {
    // Written out because GF_RECORD turns its argument into text, which would give "struct
    // Range<std::uint64_t>" as the name; both ranges call themselves "struct Range".
    static constexpr FieldDesc fields[] = {
        field<&Range<std::uint64_t>::min>("min", Required, Required),
        field<&Range<std::uint64_t>::max>("max", Required, Required)};
    static constexpr RecordDesc desc{"struct Range", "struct Range with 2 elements", fields};
};
// A member pointer belongs to one instantiation, so the double range needs its own table. Both
// tables stand before Camera and Capabilities, since a specialisation must be declared before the
// first use that would instantiate it.
template <>
struct RecordInfo<Range<double>> {
    static constexpr FieldDesc fields[] = {field<&Range<double>::min>("min", Required, Required),
                                           field<&Range<double>::max>("max", Required, Required)};
    static constexpr RecordDesc desc{"struct Range", "struct Range with 2 elements", fields};
};

// In the records from here on, a field marked Default, Required is a std::optional that an object
// may leave out but an array must hold. A camera object without "zoom" reads with zoom unset; a
// camera array needs its fifth element, because formats is found behind it by position.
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

}  // namespace json_decode

using json_decode::decode_record;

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

using namespace json_decode;

// A pong's top-level object: only its "t" is kept; everything else is skipped
// through the depth-limited decoder, so a hostile pong costs no memory.
class PongFrame : public DecodeFrame {
public:
    // Keeps a reference to the caller's optional, which must outlive the decoder that owns this
    // frame.
    explicit PongFrame(std::optional<std::uint64_t>& t) : t_(t) {}
    // Runs for each key, so the flag set by "t" drops again at the next key and that member's
    // value is ignored.
    bool key(Decoder&, std::string_view k) override {
        at_t_ = k == "t";
        return true;
    }
    bool scalar(Decoder&, const Scalar& v) override {
        if (!at_t_) return true;
        t_.reset();  // a repeated "t": the last one counts
        // After the reset above, only a non-negative integer sets the result again:
        // {"t":5,"t":"x"} ends with none, and so does {"t":-3}.
        if (v.kind == Scalar::Kind::Uint) t_ = v.u;
        if (v.kind == Scalar::Kind::Int && v.i >= 0) t_ = static_cast<std::uint64_t>(v.i);
        return true;
    }
    // An object or array as the value of "t" also cancels an earlier number. Its contents go to
    // the skipping frame, so the inner "t" of {"a":{"t":9}} is not taken for the pong's own.
    bool open(Decoder& d, bool) override {
        if (at_t_) t_.reset();
        return d.push(std::make_unique<SkipFrame>());
    }

private:
    std::optional<std::uint64_t>& t_;
    bool at_t_ = false;
};

// Receives the top-level value itself. Only an object leads on to PongFrame; a bare 5 or an array
// such as [{"t":1}] is read through and leaves the result unset.
class PongRoot : public DecodeFrame {
public:
    explicit PongRoot(std::optional<std::uint64_t>& t) : t_(t) {}
    bool scalar(Decoder&, const Scalar&) override { return true; }
    bool open(Decoder& d, bool array) override {
        if (array) return d.push(std::make_unique<SkipFrame>());
        return d.push(std::make_unique<PongFrame>(t_));
    }

private:
    std::optional<std::uint64_t>& t_;
};

}  // namespace

// The result is declared before the decoder because the frames write through a reference to it.
// The root frame has to be pushed before the run, or the first value would have no receiver.
std::optional<std::uint64_t> parse_pong_time(std::string_view payload) {
    std::optional<std::uint64_t> t;
    Decoder decoder(payload);
    decoder.push(std::make_unique<PongRoot>(t));
    // Both checks come before t is returned, because t may already hold a number when the payload
    // turns out to be unreadable further on.
    if (!SaxBase::run(decoder) || decoder.check_rest()) return std::nullopt;
    return t;
}

namespace {

// The braces select the iterator-pair constructor, so this is a byte-for-byte copy; UTF-8 bytes
// above 127 keep their bits.
std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// The members follow the order of the Hello table, and parse_hello accepts the result with or
// without "id".
std::vector<std::uint8_t> hello_json(const Hello& h) {
    JsonWriter w(false);
    w.begin_object();
    uint_member(w, "protocol", h.protocol);
    string_member(w, "name", h.name);
    string_member(w, "app", h.app);
    string_member(w, "appVersion", h.app_version);
    string_member(w, "platform", h.platform);
    // An unset id leaves the key out instead of writing null; an id that is set but empty is still
    // written.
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

// "accepted" is written for a refusal too, since the reader requires it; only the reason depends
// on being set.
std::vector<std::uint8_t> pair_result_json(const PairResult& r) {
    JsonWriter w(false);
    w.begin_object();
    bool_member(w, "accepted", r.accepted);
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

// The three helpers test whether a field is set, not what it holds. With only width = 1280 and
// torch = false the result is {"width":1280,"torch":false}, and a request with nothing set gives
// {}.
std::vector<std::uint8_t> camera_request_json(const CameraRequest& r) {
    JsonWriter w(false);
    w.begin_object();
    auto text = [&](const char* k, const std::optional<std::string>& v) {
        if (v) string_member(w, k, *v);
    };
    // Takes any optional integer, because bitrate is 64 bits wide and the sizes and fps are 32. A
    // zero that is set is written.
    auto uint = [&](const char* k, const auto& v) {
        if (v) uint_member(w, k, *v);
    };
    // For an optional<bool> the condition means "has a value", so false is sent as well; otherwise
    // a request could not switch the torch or the mirror off.
    auto flag = [&](const char* k, const std::optional<bool>& v) {
        if (v) bool_member(w, k, *v);
    };
    text("camera", r.camera);
    uint("width", r.width);
    uint("height", r.height);
    uint("fps", r.fps);
    text("codec", r.codec);
    uint("bitrate", r.bitrate);
    if (r.zoom) f64_member(w, "zoom", *r.zoom);
    flag("torch", r.torch);
    flag("stabilization", r.stabilization);
    flag("mirror", r.mirror);
    flag("audio", r.audio);
    w.end_object();
    return to_bytes(w.text());
}

}  // namespace glimmerframe
