// Effects, looks and backgrounds; the settings record and settings.json.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "helpers/without_file_overrides.h"
#include "base/files.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/settings.h"

using namespace glimmerframe;
namespace fs = std::filesystem;
using glimmerframe::testing::slurp;
using glimmerframe::testing::spit;

namespace {

// The text has to be valid JSON, and wrong content inside it does not count as a failure. If
// reading fails all the same, the test is marked as failed and goes on with default effects, so
// the remaining rows still run.
Effects effects_of(const std::string& json) {
    auto r = read_effects(std::string_view(json));
    EXPECT_TRUE(r.ok()) << json;
    return r.ok() ? *r : Effects{};
}

// Unnamed adjustments are 0 and the background is the default one, so each row spells out only
// what it is about. The background is taken by value and moved into the record.
Effects make_effects(Look look, float b = 0, float c = 0, float s = 0, float t = 0, Background bg = {}) {
    return Effects{look, b, c, s, t, std::move(bg)};
}

// Adds a folder listing to the shared helper. Directory iteration has no fixed order, so the names
// are sorted. Tests compare the whole list, which makes a forgotten temporary file or an
// unexpected .bad copy show up.
struct TempDir : glimmerframe::testing::TempDir {
    TempDir() : glimmerframe::testing::TempDir("gf-settings") {}
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST(EffectsReading, Table) {
    // These two lengths sit on either side of the image path limit: 4096 characters are kept, and
    // 4097 turn the background off.
    const std::string p4096(4096, 'p'), p4097(4097, 'p');
    // The rows fall into three groups. A wrong type, a repeated member or too many elements gives
    // the default effects as a whole, so a numeric look also discards the valid brightness of 0.5.
    // A fault inside the background only turns the background off, and the look "cool" survives.
    // Unknown look words become none and numbers out of range are clamped, both without touching
    // the other members.
    const struct {
        const char* what;
        std::string json;
        Effects want;
    } cases[] = {
        {"empty object", "{}", Effects{}},
        {"empty array", "[]", Effects{}},
        {"look words are case-sensitive", R"({"look":"Vivid"})", Effects{}},
        {"unknown look word", R"({"look":"sepia"})", Effects{}},
        {"look as a number spoils everything", R"({"look":3,"brightness":0.5})", Effects{}},
        {"look as one-member object", R"({"look":{"vivid":null}})", make_effects(Look::Vivid)},
        {"one-member object with another name", R"({"look":{"sepia":null},"contrast":0.5})",
         make_effects(Look::None, 0, 0.5f)},
        {"one-member object holding a value", R"({"look":{"vivid":1},"contrast":0.5})", Effects{}},
        {"empty look object", R"({"look":{},"contrast":0.5})", Effects{}},
        {"clamped adjustments", R"({"brightness":2.5,"contrast":-7})", make_effects(Look::None, 1.0f, -1.0f)},
        {"extra members are skipped", R"({"brightness":0.3,"look":"fade","extra":{"a":[1]}})",
         make_effects(Look::Fade, 0.3f)},
        {"repeated member", R"({"look":"fade","look":"fade"})", Effects{}},
        {"null adjustment", R"({"look":"fade","brightness":null})", Effects{}},
        {"text adjustment", R"({"look":"fade","saturation":"0.5"})", Effects{}},
        {"integer adjustment", R"({"temperature":1})", make_effects(Look::None, 0, 0, 0, 1.0f)},
        {"huge adjustment", R"({"temperature":1e300})", make_effects(Look::None, 0, 0, 0, 1.0f)},
        {"short array", R"(["cool",0.1])", make_effects(Look::Cool, 0.1f)},
        {"full array", R"(["warm",0.1,0.2,0.3,0.4,{"mode":"blur","strength":0.5}])",
         make_effects(Look::Warm, 0.1f, 0.2f, 0.3f, 0.4f, BackgroundBlur{0.5f})},
        {"seven elements", R"(["cool",0,0,0,0,{"mode":"off"},1])", Effects{}},
        {"not a container", "null", Effects{}},
        {"blur without strength", R"({"look":"cool","background":{"mode":"blur"}})", make_effects(Look::Cool)},
        {"strength above 1", R"({"background":{"mode":"blur","strength":3}})",
         make_effects(Look::None, 0, 0, 0, 0, BackgroundBlur{1.0f})},
        {"strength below 0", R"({"background":{"strength":-1,"mode":"blur"}})",
         make_effects(Look::None, 0, 0, 0, 0, BackgroundBlur{0.0f})},
        {"strength as text", R"({"look":"cool","background":{"mode":"blur","strength":"1"}})",
         make_effects(Look::Cool)},
        {"repeated mode", R"({"look":"cool","background":{"mode":"blur","mode":"blur","strength":1}})",
         make_effects(Look::Cool)},
        {"unknown mode", R"({"look":"cool","background":{"mode":"video"}})", make_effects(Look::Cool)},
        {"background as array", R"({"background":["blur",0.25]})",
         make_effects(Look::None, 0, 0, 0, 0, BackgroundBlur{0.25f})},
        {"image as array", R"({"background":["image","/x.png"]})",
         make_effects(Look::None, 0, 0, 0, 0, BackgroundImage{"/x.png"})},
        {"background as text", R"({"look":"cool","background":"blur"})", make_effects(Look::Cool)},
        {"image path of spaces", R"({"background":{"mode":"image","path":"   "}})", Effects{}},
        {"image path of Unicode spaces", R"({"background":{"mode":"image","path":"\u00a0\u3000\t"}})", Effects{}},
        {"image path at the limit", R"({"background":{"mode":"image","path":")" + p4096 + R"("}})",
         make_effects(Look::None, 0, 0, 0, 0, BackgroundImage{p4096})},
        {"image path too long", R"({"background":{"mode":"image","path":")" + p4097 + R"("}})", Effects{}},
        {"image path with NUL", R"({"background":{"mode":"image","path":"a\u0000b"}})", Effects{}},
        {"image path keeps its spaces", R"({"background":{"path":"  beach.jpg ","mode":"image"}})",
         make_effects(Look::None, 0, 0, 0, 0, BackgroundImage{"  beach.jpg "})},
    };
    for (const auto& c : cases) EXPECT_EQ(effects_of(c.json), c.want) << c.what;

    // Leniency covers the content, not the syntax: a text that stops in the middle of a value is
    // reported as an error and does not turn into default effects.
    EXPECT_FALSE(read_effects(std::string_view(R"({"look":)")).ok());
}

TEST(EffectsReading, StrictConversionReportsWhatTheLenientReaderHides) {
    auto v = parse_json_value(R"({"look":"fade","brightness":5})");
    ASSERT_TRUE(v.ok());
    // The strict conversion keeps a brightness of 5 as it is, while read_effects clamps the same
    // parsed value to 1. Code that calls the strict one has to sanitise the result itself.
    auto strict = effects_from_value(*v);
    ASSERT_TRUE(strict.ok());
    EXPECT_EQ(strict->brightness, 5.0f);  // not sanitised
    EXPECT_EQ(read_effects(*v).brightness, 1.0f);

    // Parsing succeeds and keeps both members. The conversion can refuse the repetition only
    // because the parsed value still shows it, and it does so even though the two values are
    // equal.
    auto dup = parse_json_value(R"({"contrast":0,"contrast":0})");
    ASSERT_TRUE(dup.ok());
    EXPECT_FALSE(effects_from_value(*dup).ok());
}

TEST(EffectsSanitising, NotANumber) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN cannot be clamped, since each comparison with it is false, so it needs a replacement: 0
    // for an adjustment and 0.6 for the blur strength. Infinities are ordered and go to the
    // nearest end of the range, which gives 1 and -1 here.
    Effects e = make_effects(Look::Studio, nan, inf, -inf, 0.5f, BackgroundBlur{nan});
    EXPECT_EQ(sanitize_effects(e), make_effects(Look::Studio, 0.0f, 1.0f, -1.0f, 0.5f, BackgroundBlur{0.6f}));
    EXPECT_EQ(sanitize_background(BackgroundBlur{inf}), Background(BackgroundBlur{1.0f}));
    EXPECT_EQ(sanitize_background(BackgroundBlur{-0.5f}), Background(BackgroundBlur{0.0f}));
}

TEST(EffectsWriting, PrettyLayout) {
    // The argument true selects the indented layout, two spaces per level. This first text is
    // compared as a whole and fixes the member order and the line breaks; the later ones only look
    // for the parts that differ.
    JsonWriter w(true);
    write_effects_pretty(w, Effects{});
    EXPECT_EQ(w.text(), R"({
  "look": "none",
  "brightness": 0.0,
  "contrast": 0.0,
  "saturation": 0.0,
  "temperature": 0.0,
  "background": {
    "mode": "off"
  }
})");

    JsonWriter w2(true);
    write_effects_pretty(w2, make_effects(Look::Studio, 0, -0.05f, 0, 0.2f, BackgroundBlur{0.6f}));
    // The expected -0.05 is the shortest float text. Converting the member to double before
    // writing would produce a longer run of digits.
    EXPECT_NE(w2.text().find("\"look\": \"studio\",\n  \"brightness\": 0.0,\n  \"contrast\": -0.05,"),
              std::string::npos);
    EXPECT_NE(w2.text().find("\"background\": {\n    \"mode\": \"blur\",\n    \"strength\": 0.6\n  }"),
              std::string::npos);

    JsonWriter w3(true);
    // The writer does not sanitise: NaN goes out as null. The backslash and the quotes in the path
    // are escaped on the way.
    write_effects_pretty(w3, make_effects(Look::BlackWhite, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0,
                                          BackgroundImage{"C:\\a \"b\".png"}));
    EXPECT_NE(w3.text().find("\"look\": \"black_white\",\n  \"brightness\": null,"), std::string::npos);
    EXPECT_NE(w3.text().find("\"mode\": \"image\",\n    \"path\": \"C:\\\\a \\\"b\\\".png\"\n"), std::string::npos);

    // A written NaN reads back as the default effects as a whole.
    EXPECT_EQ(effects_of(w3.text()), Effects{});
}

TEST(EffectsWriting, RoundTripThroughText) {
    // The adjustments and the strength lie inside their allowed ranges, because reading sanitises
    // and a clamped value would not come back equal. The values are chosen to be hard to write:
    // 1e-9 needs an exponent, and the path holds a two-byte UTF-8 character and a control
    // character that must be escaped.
    const Effects cases[] = {
        Effects{},
        make_effects(Look::Warm, 0.123456f, -1.0f, 1.0f, 1e-9f, BackgroundBlur{0.3f}),
        make_effects(Look::Fade, 0, 0, 0, 0, BackgroundImage{"builtin:office \xC3\xA9\x01"}),
    };
    for (const auto& e : cases) {
        JsonWriter w(true);
        write_effects_pretty(w, e);
        EXPECT_EQ(effects_of(w.text()), e) << w.text();
    }
}

// The whole file written for the defaults.
static const char kDefaultFile[] = R"({
  "width": 1920,
  "height": 1080,
  "fps": 30,
  "hw_decode": false,
  "device": "/dev/video10",
  "auto_connect": true,
  "last_phone": null,
  "last_phone_id": null,
  "close_to_tray": true,
  "onboarded": false,
  "effects": {
    "look": "none",
    "brightness": 0.0,
    "contrast": 0.0,
    "saturation": 0.0,
    "temperature": 0.0,
    "background": {
      "mode": "off"
    }
  },
  "captures_dir": null,
  "capture_format": "mp4",
  "scenes": [
    {
      "name": "Meeting",
      "position": "back",
      "lens": "wide",
      "width": 1920,
      "height": 1080,
      "fps": 30,
      "codec": "h264",
      "bitrate": 8000000,
      "zoom": 1.0,
      "mirror": false,
      "torch": false,
      "stabilization": true,
      "effects": {
        "look": "studio",
        "brightness": 0.0,
        "contrast": 0.0,
        "saturation": 0.0,
        "temperature": 0.0,
        "background": {
          "mode": "off"
        }
      }
    },
    {
      "name": "Streaming",
      "position": "back",
      "lens": "wide",
      "width": 1920,
      "height": 1080,
      "fps": 60,
      "codec": "h264",
      "bitrate": 12000000,
      "zoom": 1.0,
      "mirror": false,
      "torch": false,
      "stabilization": true,
      "effects": {
        "look": "vivid",
        "brightness": 0.0,
        "contrast": 0.0,
        "saturation": 0.0,
        "temperature": 0.0,
        "background": {
          "mode": "off"
        }
      }
    },
    {
      "name": "Low light",
      "position": "back",
      "lens": "wide",
      "width": 1920,
      "height": 1080,
      "fps": 30,
      "codec": "h264",
      "bitrate": 8000000,
      "zoom": 1.0,
      "mirror": false,
      "torch": false,
      "stabilization": false,
      "effects": {
        "look": "none",
        "brightness": 0.2,
        "contrast": -0.05,
        "saturation": 0.0,
        "temperature": 0.0,
        "background": {
          "mode": "off"
        }
      }
    },
    null
  ],
  "mic_auto": true,
  "mic_gain_db": 0.0
})";

TEST(SettingsFile, DefaultsAreWrittenExactlyAndLoadBack) {
    TempDir d;
    ASSERT_TRUE(save_settings_to(d.path(), default_settings()).ok());
    EXPECT_EQ(slurp(d.path() / "settings.json"), kDefaultFile);
    EXPECT_EQ(load_settings_from(d.path()), default_settings());
    struct stat st {};
    ASSERT_EQ(::stat((d.path() / "settings.json").c_str(), &st), 0);
    // The saved file is readable and writable by its owner only, with no access for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The complete listing shows that the temporary file used for the save is gone and that
    // loading a usable file made no .bad copy.
    EXPECT_EQ(d.names(), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, EveryFieldRoundTrips) {
    TempDir d;
    // The members are set to values other than their defaults. A member forgotten by the writer or
    // the reader would come back as its default and make the records differ.
    Settings s;
    s.width = 1280;
    s.height = 720;
    s.fps = 60;
    s.hw_decode = true;
    s.device = "/dev/video3";
    s.auto_connect = false;
    s.last_phone = "Pixel \"8\"";
    s.last_phone_id = "id-1";
    s.close_to_tray = false;
    s.onboarded = true;
    s.effects = make_effects(Look::Cool, 0.1f, 0.2f, -0.3f, 0.4f, BackgroundImage{"/pics/b.png"});
    s.captures_dir = "/media/caps";
    s.capture_format = CaptureFormat::Mkv;
    Scene custom;
    custom.name = "Desk";
    custom.zoom = 2.5;
    // The largest u64 survives only if the bitrate stays an integer in both directions. A double
    // cannot hold it exactly.
    custom.bitrate = 18446744073709551615ull;
    custom.effects.background = BackgroundBlur{0.25f};
    // Slots keep their positions, so an empty one is written as null and not dropped: the custom
    // scene has to return in the second slot. The list has four entries because loading always
    // brings it to that length.
    s.scenes = {std::nullopt, custom, std::nullopt, default_scene()};
    s.mic_auto = false;
    s.mic_gain_db = 7.5f;
    ASSERT_TRUE(save_settings_to(d.path() / "new" / "folder", s).ok());  // creates the folders
    EXPECT_EQ(load_settings_from(d.path() / "new" / "folder"), s);
}

TEST(SettingsFile, ReadingTable) {
    // The expected records start from a plain Settings and change only what the file in the row
    // names, so the members that the file leaves out are checked as well.
    Settings w1280;
    w1280.width = 1280;
    Settings w1280h720 = w1280;
    w1280h720.height = 720;
    Settings cool;
    cool.width = 800;
    cool.effects = make_effects(Look::Cool);
    Settings no_effects;
    no_effects.fps = 24;
    Settings mkv;
    mkv.capture_format = CaptureFormat::Mkv;
    mkv.mic_gain_db = 3.0f;
    mkv.last_phone = "P";

    // The record has sixteen members. The first sixteen elements fit them by type, which leaves
    // the extra seventeenth as the reason to refuse the file.
    std::string seventeen = "[1,2,3,false,\"d\",true,null,null,true,false,{},null,\"mp4\",[],true,0,1]";
    // A bad member makes the whole file count for nothing. Many rows pair the fault with a valid
    // fps of 24 and expect the default fps, so keeping the good members would fail them. Effects
    // are the exception here: a look of 5 gives default effects while the 24 is kept. Unknown keys
    // are ignored, but a repeated key is a fault even when both values agree.
    const struct {
        const char* what;
        std::string file;
        Settings want;
    } cases[] = {
        {"empty file", "", default_settings()},
        {"only whitespace", " \n\t ", default_settings()},
        {"empty object", "{}", default_settings()},
        {"empty array", "[]", default_settings()},
        {"object then text", "{} x", default_settings()},
        {"object then object", "{}{}", default_settings()},
        {"width only", R"({"width":1280})", w1280},
        {"short array", "[1280,720]", w1280h720},
        {"17 elements", seventeen, default_settings()},
        {"width as float", R"({"width":1280.0,"fps":24})", default_settings()},
        {"negative width", R"({"width":-1,"fps":24})", default_settings()},
        {"width too large", R"({"width":4294967296})", default_settings()},
        {"device null", R"({"device":null,"fps":24})", default_settings()},
        {"mic gain null", R"({"mic_gain_db":null,"fps":24})", default_settings()},
        {"unknown capture format", R"({"capture_format":"avi","fps":24})", default_settings()},
        {"capture format case", R"({"capture_format":"MKV","fps":24})", default_settings()},
        {"repeated key", R"({"width":800,"width":800})", default_settings()},
        {"text instead of record", R"("settings")", default_settings()},
        {"syntax error inside effects", R"({"fps":24,"effects":{"look":}})", default_settings()},
        {"unknown key ignored", R"({"width":800,"theme":{"dark":[true]},"effects":{"look":"cool"}})", cool},
        {"effects null", R"({"fps":24,"effects":null})", no_effects},
        {"bad effects give the default effects", R"({"fps":24,"effects":{"look":5}})", no_effects},
        {"mkv, integer gain, texts", R"({"capture_format":"mkv","mic_gain_db":3,"last_phone":"P","last_phone_id":null})",
         mkv},
    };
    for (const auto& c : cases) {
        // Each row gets its own folder, so a .bad copy made for an unusable file cannot carry over
        // into the next row.
        TempDir d;
        spit(d.path() / "settings.json", c.file);
        EXPECT_EQ(load_settings_from(d.path()), c.want) << c.what;
    }
}

TEST(SettingsFile, SceneSlotsTable) {
    Scene named = default_scene();
    named.name = "Mine";
    Scene clamped = default_scene();
    clamped.effects.brightness = 1.0f;
    clamped.effects.contrast = -1.0f;
    Scene from_array = default_scene();
    from_array.name = "A";
    from_array.position = "front";
    // Two fallbacks must not be confused. A scene list that cannot be used gives the default
    // scenes, while a usable list is brought to four slots with the missing ones empty. An empty
    // list is usable, so it yields four empty slots and not the defaults.
    const auto defaults = default_scenes();
    const std::vector<SceneSlot> empty4(4);
    // Six entries, two more than there are slots. The surplus is cut off, so the scene named "6"
    // disappears without making the list unusable.
    std::string six = "[" + std::string(R"({"name":"Mine"},)") + "null,null,null,null," + R"({"name":"6"}])";
    // One bad scene spoils the whole list. Effects are treated more strictly here than at the top
    // level: a look of 7 inside a scene brings back the default scenes and not just default
    // effects for that scene. Values merely out of range are still clamped.
    const struct {
        const char* what;
        std::string scenes;
        std::vector<SceneSlot> want;
    } cases[] = {
        {"a number", "5", defaults},
        {"null", "null", defaults},
        {"an object", R"({"name":"x"})", defaults},
        {"a list holding a number", "[1]", defaults},
        {"a scene with bad effects", R"([{"name":"x","effects":{"look":7}}])", defaults},
        {"a scene with a bad field", R"([{"name":"x","fps":"30"}])", defaults},
        {"a scene with a repeated key", R"([{"name":"x","name":"y"}])", defaults},
        {"an array scene too long", R"([["A","front","wide",1,1,1,"h264",1,1.0,false,false,true,{},1]])", defaults},
        {"empty list", "[]", empty4},
        {"six scenes", six, {named, std::nullopt, std::nullopt, std::nullopt}},
        {"null and a name", R"([null,{"name":"Mine","other":1}])", {std::nullopt, named, std::nullopt, std::nullopt}},
        {"scene as array", R"([["A","front"]])", {from_array, std::nullopt, std::nullopt, std::nullopt}},
        {"effects are sanitised", R"([{"effects":{"brightness":5,"contrast":-3}}])",
         {clamped, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        auto settings = settings_from_json(R"({"fps":24,"scenes":)" + c.scenes + "}");
        // Bad scenes are no error of the settings as a whole. The result has to be ok in each row,
        // and the fps of 24 placed before the scenes must be kept.
        ASSERT_TRUE(settings.ok()) << c.what;
        EXPECT_EQ(settings->fps, 24u) << c.what;  // the other members take effect
        EXPECT_EQ(settings->scenes, c.want) << c.what;
    }
}

TEST(SettingsFile, MissingFileOrFolderGivesDefaultsAndCreatesNothing) {
    // Loading must have no side effects when there is nothing to load: it neither creates the
    // missing folder nor leaves a settings file or a .bad copy in the existing one.
    TempDir d;
    EXPECT_EQ(load_settings_from(d.path() / "none"), default_settings());
    EXPECT_FALSE(fs::exists(d.path() / "none"));
    EXPECT_EQ(load_settings_from(d.path()), default_settings());
    EXPECT_TRUE(d.names().empty());
}

TEST(SettingsFile, UnusableFileIsKeptAsBadCopyWithAWarning) {
    TempDir d;
    glimmerframe::testing::LogCapture log;
    // An earlier copy is already in place, so the test also shows that the newest unusable file
    // replaces it.
    spit(d.path() / "settings.json.bad", "older copy");
    spit(d.path() / "settings.json", R"({"width":"wide"})");
    EXPECT_EQ(load_settings_from(d.path()), default_settings());
    EXPECT_EQ(slurp(d.path() / "settings.json.bad"), R"({"width":"wide"})");
    EXPECT_TRUE(log.contains("`width` must be an integer")) << ::testing::PrintToString(log.lines());

    // The next save replaces settings.json but not the copy.
    ASSERT_TRUE(save_settings_to(d.path(), default_settings()).ok());
    EXPECT_EQ(slurp(d.path() / "settings.json.bad"), R"({"width":"wide"})");
    EXPECT_EQ(d.names(), (std::vector<std::string>{"settings.json", "settings.json.bad"}));

    // A usable file leaves no copy behind and logs nothing.
    TempDir good;
    glimmerframe::testing::LogCapture quiet;
    // The effects are wrong but forgiven, which makes the file usable. Neither a copy nor a log
    // line may result, as both are kept for files that are dropped as a whole.
    spit(good.path() / "settings.json", R"({"effects":7})");
    load_settings_from(good.path());
    EXPECT_EQ(good.names(), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(SettingsFile, FolderOrPipeInPlaceOfTheFile) {
    TempDir d;
    fs::create_directory(d.path() / "settings.json");
    EXPECT_EQ(load_settings_from(d.path()), default_settings());

    TempDir p;
    // A plain open of a pipe for reading waits until some writer appears, and here none ever does.
    // The loader therefore has to find out what it is dealing with without blocking.
    ASSERT_EQ(::mkfifo((p.path() / "settings.json").c_str(), 0600), 0);
    EXPECT_EQ(load_settings_from(p.path()), default_settings());  // and does not hang
    // A save never replaces what is not a file.
    EXPECT_FALSE(save_settings_to(p.path(), default_settings()).ok());
    // A rename would replace a pipe without complaint, so the save has to check the type of the
    // target itself. The failed result above is not enough: the pipe must still be there.
    EXPECT_EQ(fs::status(p.path() / "settings.json").type(), fs::file_type::fifo);

    // A file too large to be settings is unusable: copied, unread.
    TempDir big;
    glimmerframe::testing::LogCapture log;
    spit(big.path() / "settings.json", "{}");
    // Growing the file by resizing reaches 4194305 bytes, one over the limit, without writing that
    // much data. The start is still "{}", but the size alone decides.
    fs::resize_file(big.path() / "settings.json", kStateFileLimit + 1);
    EXPECT_EQ(load_settings_from(big.path()), default_settings());
    // The copy is complete even though the content was not read as settings: it is as long as the
    // original.
    EXPECT_EQ(fs::file_size(big.path() / "settings.json.bad"), kStateFileLimit + 1);
    EXPECT_TRUE(log.contains("is unusable (larger than 4194304 bytes); using the default settings, a copy is kept in"))
        << ::testing::PrintToString(log.lines());
}

TEST(SettingsFile, SymbolicLinkStaysALink) {
    TempDir d;
    fs::create_directory(d.path() / "real");
    spit(d.path() / "real" / "mine.json", "{}");
    // The target is relative, so it counts from the folder of the link and not from the working
    // directory. The save has to resolve it that way.
    fs::create_symlink("real/mine.json", d.path() / "settings.json");
    Settings s;
    s.fps = 15;
    ASSERT_TRUE(save_settings_to(d.path(), s).ok());
    // Renaming a temporary file onto settings.json would put a regular file in place of the link.
    // The new content has to go to the file the link points to.
    EXPECT_TRUE(fs::is_symlink(d.path() / "settings.json"));
    EXPECT_EQ(load_settings_from(d.path()), s);
    EXPECT_EQ(d.names(), (std::vector<std::string>{"real", "settings.json"}));
    // The linked folder holds just the one file, so no temporary was left there either. The
    // listing above checks the same for the outer folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path() / "real"), {}), 1);
}

// A settings.json link that leads nowhere (a missing folder, a missing
// file) cannot be followed: the save replaces the link itself.
TEST(SettingsFile, DanglingLinkIsReplacedByTheFile) {
    const struct {
        const char* what;
        const char* target;
    } cases[] = {
        {"into a missing folder", "gone/settings.json"},
        {"to a missing file", "missing.json"},
        {"absolute, into a missing folder", "/nonexistent-glimmerframe/settings.json"},
    };
    for (const auto& c : cases) {
        TempDir d;
        fs::create_symlink(c.target, d.path() / "settings.json");
        Settings s;
        s.fps = 24;
        ASSERT_TRUE(save_settings_to(d.path(), s).ok()) << c.what;
        // symlink_status looks at the entry itself and does not follow it, so a regular file here
        // means that the link is gone.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.path() / "settings.json"))) << c.what;
        EXPECT_EQ(load_settings_from(d.path()), s) << c.what;
        // The save did not create the target either: a folder called gone or a file called
        // missing.json would appear in this list.
        EXPECT_EQ(d.names(), std::vector<std::string>{"settings.json"}) << c.what;
    }
}

// Floats are written as the wire writes them: shortest decimals, whole
// values with ".0" and no exponent, an exponent only far below 0.001.
TEST(SettingsFile, FloatMembersAsWritten) {
    // The gain is a float and the zoom a double, and each needs the shortest text of its own type.
    // Written by way of a double, the gain 1e-7f would show extra digits.
    const struct {
        float gain;
        double zoom;
        const char* gain_text;
        const char* zoom_text;
    } cases[] = {
        {0.0f, 1.0, "\"mic_gain_db\": 0.0", "\"zoom\": 1.0"},
        {100000.0f, 100000.0, "\"mic_gain_db\": 100000.0", "\"zoom\": 100000.0"},
        {-12.5f, 1e21, "\"mic_gain_db\": -12.5", "\"zoom\": 1000000000000000000000.0"},
        {0.001f, 0.001, "\"mic_gain_db\": 0.001", "\"zoom\": 0.001"},
        {1e-7f, 2.5e-8, "\"mic_gain_db\": 1e-7", "\"zoom\": 2.5e-8"},
    };
    for (const auto& c : cases) {
        Settings s;
        s.mic_gain_db = c.gain;
        // The first slot of a default Settings holds a scene, which is what allows the direct
        // access through the optional.
        s.scenes[0]->zoom = c.zoom;
        std::string text = settings_to_json(s);
        EXPECT_NE(text.find(c.gain_text), std::string::npos) << c.gain_text;
        EXPECT_NE(text.find(c.zoom_text), std::string::npos) << c.zoom_text;
        auto back = settings_from_json(text);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(*back, s) << c.gain_text;
    }
}

TEST(SettingsFile, LeftoverTemporaryFileIsNeitherTouchedNorBlocking) {
    TempDir d;
    ASSERT_TRUE(save_settings_to(d.path(), default_settings()).ok());
    // Leftovers under the names this process would use next.
    std::vector<std::string> leftovers;
    for (int n = 0; n < 50; ++n) {
        // Temporary names consist of the process id and a counter. Fifty of them are occupied in
        // advance, and the save must pass over any it meets without opening it for writing or
        // giving up.
        std::string name = "settings.json." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
        spit(d.path() / name, "leftover");
        leftovers.push_back(name);
    }
    Settings s;
    s.fps = 25;
    ASSERT_TRUE(save_settings_to(d.path(), s).ok());
    EXPECT_EQ(load_settings_from(d.path()), s);
    for (const auto& name : leftovers) EXPECT_EQ(slurp(d.path() / name), "leftover") << name;
    // The one extra entry is settings.json, so the temporary file of this save was renamed or
    // removed.
    EXPECT_EQ(d.names().size(), leftovers.size() + 1);
}

TEST(SettingsFile, FailedSaveLeavesNoTemporaryAndOldFileAlone) {
    TempDir d;
    // A non-empty folder in place of settings.json: the rename fails.
    fs::create_directory(d.path() / "settings.json");
    spit(d.path() / "settings.json" / "keep", "x");
    // The save has to report the failure and clean up after itself. The checks below find neither
    // a temporary file beside the folder nor a change to the file inside it.
    EXPECT_FALSE(save_settings_to(d.path(), default_settings()).ok());
    EXPECT_EQ(d.names(), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(slurp(d.path() / "settings.json" / "keep"), "x");
}

TEST(SettingsFile, AFileThatCouldNotBeReadIsNeverReplaced) {
    TempDir d;
    // Differs from the defaults in two members, so a save of the defaults over this file could not
    // go unnoticed.
    Settings mine;
    mine.fps = 60;
    mine.device = "/dev/video7";
    ASSERT_TRUE(save_settings_to(d.path(), mine).ok());
    const std::string before = slurp(d.path() / "settings.json");
    fs::permissions(d.path() / "settings.json", fs::perms::none);
    glimmerframe::testing::LogCapture log;
    {
        // The superuser may read files regardless of their mode, so removing the permissions would
        // not be enough there. This guard takes that ability away for the inner block, and the
        // load then fails with "Permission denied" for such a process too.
        glimmerframe::testing::WithoutFileOverrides no_override;
        ASSERT_TRUE(no_override.ok());
        // The caller receives defaults although the user's settings still exist. Saving those
        // defaults later would wipe them out, so the failed read is remembered and the next save
        // is refused.
        EXPECT_EQ(load_settings_from(d.path()), default_settings());
    }
    EXPECT_TRUE(log.contains("could not read " + (d.path() / "settings.json").string() +
                             ": Permission denied; using the default settings, and the file is left "
                             "alone"))
        << ::testing::PrintToString(log.lines());

    // Readable again for this process (root), the save still leaves it alone.
    auto saved = save_settings_to(d.path(), default_settings());
    ASSERT_FALSE(saved.ok());
    // The error names the file and the original reason for the failed read, so the refusal can be
    // understood long after the load.
    EXPECT_EQ(saved.error().to_string(), "writing " + (d.path() / "settings.json").string() +
                                             ": not replacing it, it could not be read: Permission denied");
    EXPECT_EQ(slurp(d.path() / "settings.json"), before);
    EXPECT_EQ(d.names(), std::vector<std::string>{"settings.json"});

    // A later load that reads it lifts the ban.
    fs::permissions(d.path() / "settings.json", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_settings_from(d.path()), mine);
    EXPECT_TRUE(save_settings_to(d.path(), mine).ok());
}

TEST(SettingsFile, ConcurrentSavesNeverShowAPartialFile) {
    TempDir d;
    Settings a, b;
    // The two devices differ in letter and in length, so a file mixed from both saves would match
    // neither record.
    a.device = std::string(5000, 'a');
    b.device = std::string(7000, 'b');
    std::thread t1([&] { for (int i = 0; i < 40; ++i) (void)save_settings_to(d.path(), a); });
    std::thread t2([&] { for (int i = 0; i < 40; ++i) (void)save_settings_to(d.path(), b); });
    for (int i = 0; i < 200; ++i) {
        Settings got = load_settings_from(d.path());
        // The defaults are allowed because no file exists before the first save has finished. A
        // half-written file would lead to defaults as well, but it would also leave a .bad copy,
        // which the folder listing at the end would reveal.
        EXPECT_TRUE(got == a || got == b || got == default_settings());
    }
    t1.join();
    t2.join();
    // Both threads are done, so a complete file must exist and the defaults are no longer an
    // acceptable answer. Which save came last is left open.
    Settings last = load_settings_from(d.path());
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ(d.names(), std::vector<std::string>{"settings.json"});
}

// The file lives in the configuration folder of the environment; the
// variables are put back afterwards.
TEST(SettingsFile, ConfigurationFolderFromTheEnvironment) {
    // An empty optional means that the variable was not set, which is different from set but
    // empty. The checks between here and the restoring lines are EXPECT and not ASSERT: leaving
    // early would keep the changed environment for the tests that follow.
    std::optional<std::string> old_xdg, old_home;
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_xdg = v;
    if (const char* v = std::getenv("HOME")) old_home = v;
    TempDir d;

    ::setenv("XDG_CONFIG_HOME", d.path().c_str(), 1);
    Settings s;
    s.onboarded = true;
    save_settings(s);
    // The file goes into a subfolder of the configuration folder, and the save has to create that
    // subfolder first.
    EXPECT_TRUE(fs::is_regular_file(d.path() / "glimmerframe" / "settings.json"));
    EXPECT_EQ(load_settings(), s);

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // With neither variable set there is no place to look, and loading gives the defaults instead
    // of failing.
    EXPECT_EQ(load_settings(), default_settings());
    save_settings(s);  // no folder: nothing is written anywhere

    // A variable that was not set at the start needs no action, because both were removed above.
    if (old_xdg) ::setenv("XDG_CONFIG_HOME", old_xdg->c_str(), 1);
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    EXPECT_EQ(d.names(), std::vector<std::string>{"glimmerframe"});
}
