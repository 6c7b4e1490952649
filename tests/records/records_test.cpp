// Wire records: both accepted shapes, defaults of absent fields, the error
// texts with their positions, and the exact compact writing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/json_writer.h"
#include "records/wire.h"

using namespace glimmerframe;

namespace {

// The writers return byte vectors. The iterator range takes the length from the vector, so a zero
// byte would be kept, and gtest can then compare and print the result as text.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Serves both as the message behind a failed ASSERT_TRUE and as the value an error text is
// compared with. A successful result gives "<ok>", so a payload accepted by mistake shows up as a
// plain mismatch and error() is not called on a result that holds a record.
template <typename R>
std::string error_of(const Result<R>& r) {
    return r.ok() ? std::string("<ok>") : r.error().to_string();
}

}  // namespace

TEST(WireReaders, HelloBothShapes) {
    // Two elements are enough in the array shape: they fill protocol and name in declared order,
    // the three texts after them become empty and the id stays nullopt. Written as an object, the
    // same record may list its keys in any order, as the next payload does by putting name before
    // protocol.
    auto a = parse_hello(std::string_view(R"([2,"Pixel"])"));
    ASSERT_TRUE(a.ok()) << error_of(a);
    EXPECT_EQ(*a, (Hello{2, "Pixel", "", "", "", std::nullopt}));

    auto o = parse_hello(std::string_view(
        R"({"name":"Pixel 8","protocol":2,"app":"Cam","appVersion":"1.4","platform":"android","id":"abc"})"));
    ASSERT_TRUE(o.ok()) << error_of(o);
    EXPECT_EQ(*o, (Hello{2, "Pixel 8", "Cam", "1.4", "android", "abc"}));

    // Byte payloads read the same as text.
    std::vector<std::uint8_t> bytes = hello_json(*o);
    // Goes through hello_json and back, so writer and reader must agree on key names and on the
    // id. The comparison is between records, because the written key order differs from that of
    // the payload above.
    auto again = parse_hello(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *o);
}

TEST(WireReaders, StateDefaultsDifferBetweenShapes) {
    // An object may leave out everything after bitrate. The same six values as an array are
    // refused below: elements 6 to 10 would be defaulted, but the one at index 11, battery, must
    // be present. The reported length is therefore 11 and not 6, and column 33 is the closing
    // bracket.
    auto o = parse_state(std::string_view(
        R"({"camera":"0","width":1920,"height":1080,"fps":30,"codec":"h264","bitrate":8000000})"));
    ASSERT_TRUE(o.ok()) << error_of(o);
    State want;
    want.camera = "0";
    want.width = 1920;
    want.height = 1080;
    want.fps = 30;
    want.codec = "h264";
    want.bitrate = 8000000;
    EXPECT_EQ(*o, want);

    EXPECT_EQ(error_of(parse_state(std::string_view(R"(["0",1920,1080,30,"h264",8000000])"))),
              "invalid length 11, expected struct State with 16 elements at line 1 column 33");

    // Twelve elements are the shortest array State accepts. The null at index 11 fills the battery
    // slot without giving it a value, and the four elements after it take their defaults.
    auto a = parse_state(std::string_view(R"(["0",1920,1080,30,"h264",8000000,2,true,false,true,"fair",null])"));
    ASSERT_TRUE(a.ok()) << error_of(a);
    // Builds on the expectation of the object case, so the comparison also shows that the fields
    // not changed here come out the same from both shapes.
    want.zoom = 2.0;
    want.torch = true;
    want.mirror = true;
    want.thermal = "fair";
    EXPECT_EQ(*a, want);
    EXPECT_FALSE(a->battery.has_value());

    // All sixteen elements are given, which pins the order of the last five: battery, charging,
    // audio, mic_permission, camera_paused. Moving a field in the array order would break this
    // payload while object payloads went on working.
    auto full = parse_state(std::string_view(
        R"(["0",1,2,3,"hevc",4,1.5,false,true,false,"serious",0.5,true,true,"denied","call"])"));
    ASSERT_TRUE(full.ok()) << error_of(full);
    // An optional compares equal to a plain value only when it holds one, so this also fails if
    // battery is empty.
    EXPECT_EQ(full->battery, 0.5);
    EXPECT_TRUE(full->charging);
    EXPECT_TRUE(full->audio);
    EXPECT_EQ(full->mic_permission, "denied");
    EXPECT_EQ(full->camera_paused, "call");
}

TEST(WireReaders, CapabilitiesWithNestedRecords) {
    // Shapes may be mixed freely at each level: the first camera is an object whose formats list
    // holds one object and one array, and the second camera is an array. That array stops after
    // formats, so its features are defaulted, and its null zoom becomes an empty optional. The
    // whole number 1 is accepted for the double in the zoom range.
    auto caps = parse_capabilities(std::string_view(R"({
        "cameras": [
          {"id":"0","name":"Back","position":"back","lens":"wide","zoom":{"min":1,"max":10.5},
           "formats":[{"width":1920,"height":1080,"fps":[30,60]}, [1280,720,[30]]],
           "features":["torch","stabilization"]},
          ["1","Front","front","wide",null,[]]
        ],
        "codecs": ["h264","hevc"],
        "bitrate": [1000000, 20000000],
        "audio": {"codecs":["pcm_s16le"],"sampleRates":[48000]}
    })"));
    ASSERT_TRUE(caps.ok()) << error_of(caps);
    ASSERT_EQ(caps->cameras.size(), 2u);
    const Camera& back = caps->cameras[0];
    EXPECT_EQ(back.zoom, (Range<double>{1.0, 10.5}));
    ASSERT_EQ(back.formats.size(), 2u);
    EXPECT_EQ(back.formats[0], (Format{1920, 1080, {30, 60}}));
    EXPECT_EQ(back.formats[1], (Format{1280, 720, {30}}));
    EXPECT_EQ(back.features, (std::vector<std::string>{"torch", "stabilization"}));
    EXPECT_EQ(caps->cameras[1].position, "front");
    EXPECT_FALSE(caps->cameras[1].zoom.has_value());
    EXPECT_EQ(caps->bitrate, (Range<std::uint64_t>{1000000, 20000000}));
    ASSERT_TRUE(caps->audio.has_value());
    EXPECT_EQ(caps->audio->sample_rates, (std::vector<std::uint32_t>{48000}));
    EXPECT_TRUE(caps->audio->channels.empty());

    // As an object the record needs only its cameras. An array has to reach at least the bitrate
    // at index 2, which is why the payloads below spell out a null there.
    auto bare = parse_capabilities(std::string_view(R"({"cameras":[]})"));
    ASSERT_TRUE(bare.ok()) << error_of(bare);
    EXPECT_TRUE(bare->codecs.empty());
    EXPECT_FALSE(bare->bitrate.has_value());
    EXPECT_FALSE(bare->audio.has_value());

    auto null_audio = parse_capabilities(std::string_view(R"([[],[],null,null])"));
    ASSERT_TRUE(null_audio.ok()) << error_of(null_audio);
    EXPECT_FALSE(null_audio->audio.has_value());

    // Audio capabilities never miss a field, in either shape.
    auto empty_audio = parse_capabilities(std::string_view(R"([[],[],null,[]])"));
    ASSERT_TRUE(empty_audio.ok()) << error_of(empty_audio);
    // An empty array gives an audio record that is present with default members, whereas the null
    // in the payload before it leaves the optional empty. Callers can tell the two apart.
    EXPECT_EQ(empty_audio->audio, AudioCapabilities{});
}

TEST(WireReaders, SmallRecords) {
    auto sf = parse_stream_format(std::string_view(R"({"codec":"hevc","width":1280,"height":720,"fps":30})"));
    ASSERT_TRUE(sf.ok()) << error_of(sf);
    // The payload names four members. The last two, absent from it, come out as 0 and false
    // instead of causing a missing field error.
    EXPECT_EQ(*sf, (StreamFormat{"hevc", 1280, 720, 30, 0, false}));

    auto af = parse_audio_format(std::string_view(R"(["pcm_s16le",48000,1])"));
    ASSERT_TRUE(af.ok()) << error_of(af);
    EXPECT_EQ(*af, (AudioFormat{"pcm_s16le", 48000, 1}));

    auto proof = parse_pair_proof(std::string_view(R"({"proof":"q83v"})"));
    ASSERT_TRUE(proof.ok());
    EXPECT_EQ(proof->proof, "q83v");

    auto pr = parse_pair_result(std::string_view(R"([false,"declined"])"));
    ASSERT_TRUE(pr.ok());
    // The optional reason takes the second element when there is one. The object below leaves it
    // out and gets nullopt, not an empty text.
    EXPECT_EQ(*pr, (PairResult{false, "declined"}));
    auto pr2 = parse_pair_result(std::string_view(R"({"accepted":true})"));
    ASSERT_TRUE(pr2.ok());
    EXPECT_EQ(*pr2, (PairResult{true, std::nullopt}));

    auto em = parse_error_msg(std::string_view(R"({"code":"not_paired"})"));
    ASSERT_TRUE(em.ok());
    EXPECT_EQ(*em, (ErrorMsg{"not_paired", ""}));

    // Escapes are decoded; keys are compared exactly.
    auto esc = parse_error_msg(std::string_view(R"({"code":"a\"b\u00e9\n","Message":"x"})"));
    ASSERT_TRUE(esc.ok());
    EXPECT_EQ(esc->code, "a\"b\xC3\xA9\n");
    EXPECT_EQ(esc->message, "");
}

TEST(WireReaders, UnknownKeysAreSkippedWhateverTheyHold) {
    // The value under z holds a member also called accepted. Skipping has to consume it at its own
    // depth: taken for a member of the outer record, it would raise a duplicate field error or
    // turn the result to false.
    auto r = parse_pair_result(std::string_view(
        R"({"x":{"deep":[1,{"y":[[],{}]},"s"]},"accepted":true,"z":[{"accepted":false}],"n":null})"));
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_TRUE(r->accepted);
}

TEST(WireReaders, WhitespaceAroundTheRecord) {
    // Space, tab, carriage return and newline are allowed on both sides of the record. Anything
    // else after it counts as trailing characters, as the table of error texts shows.
    EXPECT_TRUE(parse_pair_proof(std::string_view(" \t\r\n{\"proof\":\"a\"}\n  \n")).ok());
}

// Each failing payload with the exact text the reader reports.
TEST(WireReaders, ErrorTexts) {
    // One row per failing payload. The parsers return results of different record types, so each
    // is wrapped in a lambda that gives Result<int>. The lambdas capture nothing and therefore
    // convert to the plain function pointer in read.
    struct Case {
        const char* what;
        Result<int> (*read)(std::string_view);
        const char* payload;
        const char* error;
    };
    auto hello = [](std::string_view p) -> Result<int> {
        auto r = parse_hello(p);
        // Passes the error on unchanged, position included. The 0 returned on success carries no
        // meaning, since only failures are examined.
        if (!r.ok()) return r.error();
        return 0;
    };
    auto camera_caps = [](std::string_view p) -> Result<int> {
        auto r = parse_capabilities(p);
        if (!r.ok()) return r.error();
        return 0;
    };
    auto pair_result = [](std::string_view p) -> Result<int> {
        auto r = parse_pair_result(p);
        if (!r.ok()) return r.error();
        return 0;
    };
    auto proof = [](std::string_view p) -> Result<int> {
        auto r = parse_pair_proof(p);
        if (!r.ok()) return r.error();
        return 0;
    };
    // Positions count from 1 and name the last character read when the problem was noticed. A
    // wrong scalar is reported at its end: 4294967296 fills columns 13 to 22 and gives 22. A wrong
    // list or object is reported at its opening bracket, a missing field at the closing brace of
    // its record, and a duplicate at the closing quote of the second key, before its value is
    // read. Input that ends before any character gives column 0.
    const Case cases[] = {
        {"array too short", hello, R"([2])", "invalid length 1, expected struct Hello with 6 elements at line 1 column 3"},
        {"one-element length text", proof, R"([])", "invalid length 0, expected struct PairProof with 1 element at line 1 column 2"},
        {"caps array of one", camera_caps, R"([[]])",
         "invalid length 2, expected struct Capabilities with 4 elements at line 1 column 4"},
        {"first missing in declared order", camera_caps,
         R"({"cameras":[{"id":"0","position":"back","formats":[]}]})", "missing field `name` at line 1 column 53"},
        {"duplicate key", pair_result, R"({"accepted":true,"accepted":true})",
         "duplicate field `accepted` at line 1 column 27"},
        {"duplicate key, different values", pair_result, R"({"accepted":true,"reason":"x","accepted":false})",
         "duplicate field `accepted` at line 1 column 40"},
        {"too many elements", pair_result, R"([true,"x",3])", "trailing characters at line 1 column 11"},
        {"second value", proof, R"({"proof":"a"} {"proof":"b"})", "trailing characters at line 1 column 15"},
        {"trailing comma in object", proof, R"({"proof":"a",})", "trailing comma at line 1 column 14"},
        {"trailing comma in array", proof, R"(["a",])", "trailing comma at line 1 column 6"},
        {"empty", proof, "", "EOF while parsing a value at line 1 column 0"},
        {"only whitespace", proof, " \n ", "EOF while parsing a value at line 2 column 1"},
        {"not a record", proof, "7", "invalid type: integer `7`, expected struct PairProof at line 1 column 1"},
        {"text as record", hello, R"("hi")", "invalid type: string \"hi\", expected struct Hello at line 1 column 4"},
        {"nested record of wrong shape", camera_caps, R"({"cameras":[true]})",
         "invalid type: boolean `true`, expected struct Camera at line 1 column 16"},
        {"negative u32", hello, R"({"protocol":-1,"name":"a"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {"u32 overflow", hello, R"({"protocol":4294967296,"name":"a"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {"fraction in u32", hello, R"({"protocol":2.0,"name":"a"})",
         "invalid type: floating point `2.0`, expected u32 at line 1 column 15"},
        {"exponent in u32", hello, R"({"protocol":2e0,"name":"a"})",
         "invalid type: floating point `2.0`, expected u32 at line 1 column 15"},
        {"null in a required text", hello, R"({"protocol":2,"name":null})",
         "invalid type: null, expected a string at line 1 column 25"},
        {"null in a defaulted text", hello, R"({"protocol":2,"name":"a","app":null})",
         "invalid type: null, expected a string at line 1 column 35"},
        {"number in a bool", pair_result, R"({"accepted":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 13"},
        {"object in a list", camera_caps, R"({"cameras":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
        {"list in a text", hello, R"({"protocol":2,"name":[]})", "invalid type: sequence, expected a string at line 1 column 22"},
        {"position on a later line", hello, "{\"protocol\":2,\n\"name\":\n 5}",
         "invalid type: integer `5`, expected a string at line 3 column 2"},
        {"syntax error", proof, R"({"proof" "a"})",
         "syntax error while parsing object separator - unexpected string literal; expected ':' at line 1 column 12"},
        {"unterminated", proof, R"({"proof":"a")", "EOF while parsing an object at line 1 column 12"},
    };
    for (const auto& c : cases) {
        auto r = c.read(c.payload);
        // Stops the test at the first payload that is accepted, because the next line needs an
        // error to read. A wrong text only fails its own row, and the rest are still checked.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    }
}

TEST(WireReaders, NumbersAtTheirLimits) {
    auto r = parse_state(std::string_view(
        R"({"camera":"","width":4294967295,"height":0,"fps":1,"codec":"","bitrate":18446744073709551615,"zoom":3,"battery":1})"));
    ASSERT_TRUE(r.ok()) << error_of(r);
    // This is the largest u32. One more, 4294967296, is refused in the table of error texts
    // instead of wrapping to 0.
    EXPECT_EQ(r->width, 4294967295u);
    // The largest u64 must arrive exactly, so it cannot pass through a double on the way. One more
    // no longer fits and is read as a double, whose shortest text is the 18446744073709552000.0
    // quoted in the error below.
    EXPECT_EQ(r->bitrate, 18446744073709551615ull);
    EXPECT_EQ(r->zoom, 3.0);  // an integer is a fine f64
    EXPECT_EQ(r->battery, 1.0);

    // Beyond u64 the number is no integer any more.
    EXPECT_EQ(error_of(parse_state(std::string_view(
                  R"({"camera":"","width":1,"height":1,"fps":1,"codec":"","bitrate":18446744073709551616})"))),
              "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 83");
}

TEST(WireReaders, DeepNestingIsRefusedNotFatal) {
    // The brackets are balanced and the required proof follows them, so depth is the only reason
    // to refuse this text. They sit under an unknown key, which shows that the limit also holds
    // for values that are merely skipped. Recursion without a limit could run out of stack here.
    std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"proof":"a"})";
    auto r = parse_pair_proof(std::string_view(deep));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("recursion limit exceeded"), std::string::npos);

    // A hundred levels inside the record are still accepted, so the limit must not be lowered to
    // reach ordinary nesting.
    std::string fine = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"proof":"a"})";
    EXPECT_TRUE(parse_pair_proof(std::string_view(fine)).ok());
}

TEST(WireWriters, CompactForms) {
    struct Case {
        const char* what;
        std::string got;
        const char* want;
    };
    CameraRequest zoom_only;
    // JSON has no infinity or NaN, so a zoom that is set to one is written as null. It is not left
    // out, which is what happens to a field that was never set, as the empty request shows.
    zoom_only.zoom = std::numeric_limits<double>::infinity();
    CameraRequest audio_only;
    audio_only.audio = true;
    // Filled by position, so the order here is the declared one, and the expected text lists the
    // keys in the same order. Fields set to false are written as well: only unset ones are left
    // out.
    CameraRequest all{"1", 1280, 720, 60, "hevc", 8000000, 2.0, true, false, true, false};
    CameraRequest nan_zoom;
    nan_zoom.zoom = std::nan("");
    CameraRequest big_zoom;
    big_zoom.zoom = 100000.0;
    const Case cases[] = {
        {"hello without id", text(hello_json({2, "Desk", "Glimmer Frame", "0.2.0", "linux", std::nullopt})),
         R"({"protocol":2,"name":"Desk","app":"Glimmer Frame","appVersion":"0.2.0","platform":"linux"})"},
        {"hello with id", text(hello_json({2, "D", "", "", "", "id1"})),
         R"({"protocol":2,"name":"D","app":"","appVersion":"","platform":"","id":"id1"})"},
        {"pair result refused", text(pair_result_json({false, std::nullopt})), R"({"accepted":false})"},
        {"pair result with reason", text(pair_result_json({false, "declined"})),
         R"({"accepted":false,"reason":"declined"})"},
        {"pair request", text(pair_request_json({"qr", "Desk"})), R"({"mode":"qr","name":"Desk"})"},
        {"error", text(error_msg_json({"version", ""})), R"({"code":"version","message":""})"},
        {"empty request", text(camera_request_json({})), "{}"},
        {"infinite zoom", text(camera_request_json(zoom_only)), R"({"zoom":null})"},
        {"NaN zoom", text(camera_request_json(nan_zoom)), R"({"zoom":null})"},
        {"whole zoom without exponent", text(camera_request_json(big_zoom)), R"({"zoom":100000.0})"},
        {"audio only", text(camera_request_json(audio_only)), R"({"audio":true})"},
        {"every field in order", text(camera_request_json(all)),
         R"({"camera":"1","width":1280,"height":720,"fps":60,"codec":"hevc","bitrate":8000000,"zoom":2.0,"torch":true,"stabilization":false,"mirror":true,"audio":false})"},
        {"escapes", text(error_msg_json({"a\tb\x01\x1f\"\\/\b\f\r\n", "\xC3\xA9\x7f"})),
         "{\"code\":\"a\\tb\\u0001\\u001f\\\"\\\\/\\b\\f\\r\\n\",\"message\":\"\xC3\xA9\x7f\"}"},
    };
    // Whole texts are compared, so added spaces, a changed key order or another way of escaping
    // would each fail. The row label tells which form broke.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(WireWriters, FloatsAreShortestAndReadBack) {
    // Plain decimals, whole values with ".0" and never an exponent; an
    // exponent only far below 0.001.
    const struct {
        double v;
        const char* want;
    } cases[] = {{2.0, "2.0"},
                 {0.1, "0.1"},
                 {1.5, "1.5"},
                 {-0.0, "-0.0"},
                 {0.30000000000000004, "0.30000000000000004"},
                 {123456789.0, "123456789.0"},
                 {100000.0, "100000.0"},
                 {-100000.0, "-100000.0"},
                 {1e21, "1000000000000000000000.0"},
                 {1e16, "10000000000000000.0"},
                 {0.001, "0.001"},
                 {0.0001, "0.0001"},
                 {0.00001, "0.00001"},
                 {1e-7, "1e-7"},
                 {-2.5e-8, "-2.5e-8"},
                 {5e-324, "5e-324"}};
    for (const auto& c : cases) {
        EXPECT_EQ(json_f64_text(c.v), c.want) << c.want;
        // The shortest text must still lead back to the same double: 0.30000000000000004 needs all
        // its digits, as "0.3" would read back as a different value. Negative zero equals zero in
        // this comparison, so its sign is checked by the text alone.
        EXPECT_EQ(std::strtod(json_f64_text(c.v).c_str(), nullptr), c.v) << c.want;
    }
    // Floats need their own shortest form. Widened to double first, 0.2f would be written as
    // 0.20000000298023224.
    const struct {
        float v;
        const char* want;
    } cases32[] = {{0.2f, "0.2"},         {-0.05f, "-0.05"},          {0.12f, "0.12"},
                   {1.0f, "1.0"},         {100000.0f, "100000.0"},    {16777216.0f, "16777216.0"},
                   {1e-7f, "1e-7"},       {3.4028235e38f, "340282350000000000000000000000000000000.0"}};
    for (const auto& c : cases32) {
        EXPECT_EQ(json_f32_text(c.v), c.want) << c.want;
        // Reads back with strtof, since the promise is about the nearest float. Read as a double,
        // "0.2" would not equal 0.2f.
        EXPECT_EQ(std::strtof(json_f32_text(c.v).c_str(), nullptr), c.v) << c.want;
    }
}
