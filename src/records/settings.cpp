/*
 * Converts the settings record and its scenes to pretty JSON and back, and keeps that text in
 * settings.json. Reading parses the text into a JsonValue, then hands its members to setters
 * chosen by their index in a key table; members that are absent keep the defaults of the struct. A
 * load that fails gives the default settings and may enter the path in a mutex-guarded map shared
 * by the whole process. A save looks in that map first and refuses a listed path. Load a folder
 * before the first save to it, because only a load can discover a file that must not be replaced.
 */
#include "records/settings.h"

#include <algorithm>
#include <cfloat>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <span>

#include "base/files.h"
#include "base/logging.h"
#include "records/folders.h"
#include "records/json_writer.h"

namespace glimmerframe {
namespace fs = std::filesystem;

Scene default_scene() { return Scene{}; }

// Four slots, the last one empty, which matches the length read_scene_slots enforces. This is also
// the member initialiser of Settings::scenes, so a default-constructed Settings already holds
// these scenes. Values not set here, such as 1920 by 1080, come from Scene.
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
    return {meeting, streaming, low_light, std::nullopt};
}

Settings default_settings() { return Settings{}; }

namespace {

Error bad_member(std::string_view key, std::string_view what) {
    return Error::message("`" + std::string(key) + "` must be " + std::string(what));
}

// Leaves `out` untouched on failure. The number must be stored as an integer, so 30.0 is refused
// although it is whole, and 4294967296 is refused rather than wrapped to 0.
Status read_u32(const JsonValue& v, std::string_view key, std::uint32_t& out) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return {};
    }
    // The minus sign makes the parser store a signed integer, so this zero misses the unsigned
    // test above. Other negative numbers go on to the error.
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
    // Unsigned values have already returned, so what arrives here is a signed integer or no
    // integer at all; of these only -0 is accepted.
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

// Null clears the value, while an empty text stays a set value. optional_text_member writes the
// same distinction, so it survives a save and a load.
Status read_optional_text(const JsonValue& v, std::string_view key, std::optional<std::string>& out) {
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
    // Keys that do not occur are not reported: `set` is simply not called for them and the target
    // keeps its default. The first error ends the walk, possibly with some fields already set, so
    // callers must drop the target on failure.
    if (value.is_object()) {
        std::vector<bool> seen(keys.size());
        for (const auto& [k, v] : json_members(value)) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (k != keys[i]) continue;
                // Checked before `set` runs, so a second value is never applied: {"fps": 30,
                // "fps": 60} fails with "duplicate field `fps`".
                if (seen[i]) return Error::message("duplicate field `" + k + "`");
                seen[i] = true;
                GF_TRY_VOID(set(i, v));
            }
        }
        return {};
    }
    if (value.is_array()) {
        if (value.size() > keys.size())
            return Error::message("too many elements for " + std::string(what) + " (at most " +
                                   std::to_string(keys.size()) + ")");
        // A short array fills the leading fields only. For the settings, [1280, 720] sets width
        // and height and leaves fps at 30.
        for (std::size_t i = 0; i < value.size(); ++i) GF_TRY_VOID(set(i, value[i]));
        return {};
    }
    return Error::message(std::string(what) + " must be an object or an array");
}

// The position here is the case number in scene_from_value and also the place of the field in the
// array form. Moving or inserting a key means renumbering the cases and changes the meaning of
// scenes stored as arrays.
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
            if (!v.is_number()) return bad_member(key, "a number");
            s.zoom = v.get<double>();
            return {};
        case 9: return read_bool(v, key, s.mirror);
        case 10: return read_bool(v, key, s.torch);
        case 11: return read_bool(v, key, s.stabilization);
        // Index 12, the effects. The conversion is strict, so one bad effect fails the scene;
        // values out of range pass here and are sanitised later by read_scene_slots.
        default: {
            GF_TRY(s.effects, effects_from_value(v));
            return {};
        }
        }
    }));
    return s;
}

// All or nothing: a single scene that cannot be read fails the whole list. Null entries become
// empty slots and keep their place, so later scenes do not move up.
Result<std::vector<SceneSlot>> scene_slots_from_value(const JsonValue& value) {
    if (!value.is_array()) return Error::message("`scenes` must be a list");
    std::vector<SceneSlot> slots;
    for (const auto& element : value) {
        if (element.is_null()) {
            slots.emplace_back();
            continue;
        }
        if (!element.is_object() && !element.is_array()) return Error::message("a scene must be an object or null");
        GF_TRY(Scene scene, scene_from_value(element));
        slots.emplace_back(std::move(scene));
    }
    return slots;
}

// Tied by position to the cases in settings_from_value, and to the array form, in the same way as
// the scene keys. The names must also match those settings_to_json writes, since an unknown key is
// skipped without an error and its value would be lost on the next load.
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
        // Lenient, unlike the plain fields around it: unusable effects become the default effects
        // and the other settings survive. The scenes below are treated the same way.
        case 10: s.effects = read_effects(v); return {};
        case 11: return read_optional_text(v, key, s.captures_dir);
        case 12:
            // A value that is not a text compares unequal to both names and so ends in the error
            // as well.
            if (v == "mp4") s.capture_format = CaptureFormat::Mp4;
            else if (v == "mkv") s.capture_format = CaptureFormat::Mkv;
            else return bad_member(key, "\"mp4\" or \"mkv\"");
            return {};
        case 13: s.scenes = read_scene_slots(v); return {};
        case 14: return read_bool(v, key, s.mic_auto);
        default:
            if (!v.is_number()) return bad_member(key, "a number");
            // Saturate: an infinite gain would be saved as null, which no
            // later load accepts.
            s.mic_gain_db = std::clamp(json_number_to_f32(v.get<double>()), -FLT_MAX, FLT_MAX);
            return {};
        }
    }));
    return s;
}

void write_scene(JsonWriter& w, const Scene& s) {
    w.begin_object();
    string_member(w, "name", s.name);
    string_member(w, "position", s.position);
    string_member(w, "lens", s.lens);
    uint_member(w, "width", s.width);
    uint_member(w, "height", s.height);
    uint_member(w, "fps", s.fps);
    string_member(w, "codec", s.codec);
    uint_member(w, "bitrate", s.bitrate);
    f64_member(w, "zoom", s.zoom);
    bool_member(w, "mirror", s.mirror);
    bool_member(w, "torch", s.torch);
    bool_member(w, "stabilization", s.stabilization);
    w.key("effects");
    write_effects_pretty(w, s.effects);
    w.end_object();
}

void optional_text_member(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) w.string_value(*v);
    else w.null_value();
}

}  // namespace

// If the list is unusable, the default scenes replace all of it, including scenes that were fine.
std::vector<SceneSlot> read_scene_slots(const JsonValue& value) {
    auto read = scene_slots_from_value(value);
    std::vector<SceneSlot> slots = read.ok() ? std::move(*read) : default_scenes();
    // Extra scenes are dropped and missing ones become empty slots: a list of 6 keeps its first 4,
    // and a list of 1 gains 3 empty slots.
    slots.resize(4);
    for (auto& slot : slots)
        if (slot) slot->effects = sanitize_effects(slot->effects);
    return slots;
}

// A syntax error and a bad member both come back as an error, and load_settings_from treats them
// alike. Only effects and scenes recover on their own.
Result<Settings> settings_from_json(std::string_view text) {
    GF_TRY(JsonValue value, parse_json_value(text));
    return settings_from_value(value);
}

// Every member is written, unset texts and empty slots as null, so the file shows the complete set
// of keys. The order follows kSettingsKeys, though reading an object does not depend on it.
std::string settings_to_json(const Settings& s) {
    JsonWriter w(true);
    w.begin_object();
    uint_member(w, "width", s.width);
    uint_member(w, "height", s.height);
    uint_member(w, "fps", s.fps);
    bool_member(w, "hw_decode", s.hw_decode);
    string_member(w, "device", s.device);
    bool_member(w, "auto_connect", s.auto_connect);
    optional_text_member(w, "last_phone", s.last_phone);
    optional_text_member(w, "last_phone_id", s.last_phone_id);
    bool_member(w, "close_to_tray", s.close_to_tray);
    bool_member(w, "onboarded", s.onboarded);
    w.key("effects");
    write_effects_pretty(w, s.effects);
    optional_text_member(w, "captures_dir", s.captures_dir);
    string_member(w, "capture_format", s.capture_format == CaptureFormat::Mkv ? "mkv" : "mp4");
    w.key("scenes");
    w.begin_array();
    for (const auto& slot : s.scenes) {
        if (slot) write_scene(w, *slot);
        else w.null_value();
    }
    w.end_array();
    bool_member(w, "mic_auto", s.mic_auto);
    write_float_member(w, "mic_gain_db", s.mic_gain_db);
    w.end_object();
    return w.take();
}

namespace {

// settings.json files this process could not read, or found unusable and
// could not copy: what the user has there may still be good, so no save
// replaces them. Keyed by path; a later good load of one lifts its ban.
std::mutex g_left_alone_mutex;
std::map<fs::path, std::string> g_left_alone;  // why not to replace it, under the mutex

// The path is normalised as text, so "conf/./settings.json" and "conf/settings.json" share one
// entry. Links are not resolved, and a relative and an absolute spelling stay separate. A second
// call for the same path replaces the reason.
void leave_alone(const fs::path& path, std::string why) {
    std::lock_guard lock(g_left_alone_mutex);
    g_left_alone[path.lexically_normal()] = std::move(why);
}

void stop_leaving_alone(const fs::path& path) {
    std::lock_guard lock(g_left_alone_mutex);
    g_left_alone.erase(path.lexically_normal());
}

// Returns a copy of the reason, so the caller can use it after the mutex is released.
std::optional<std::string> left_alone_because(const fs::path& path) {
    std::lock_guard lock(g_left_alone_mutex);
    auto it = g_left_alone.find(path.lexically_normal());
    if (it == g_left_alone.end()) return std::nullopt;
    return it->second;
}

// Keeps the unusable file as `bad` (through `keep`), so the next save does
// not destroy what the user may want to mend by hand.
Settings unusable_settings(const fs::path& path, const fs::path& bad, const std::string& why,
                           const std::function<Status()>& keep) {
    auto log = logging::get("glimmerframe_receiver::records");
    // The copy is attempted before anything else because its outcome decides whether saving stays
    // allowed. Once a copy exists, the original may be replaced and an earlier ban is lifted.
    if (auto kept = keep(); kept.ok()) {
        stop_leaving_alone(path);
        log->warn("{} is unusable ({}); using the default settings, a copy is kept in {}", path.string(), why,
                  bad.string());
    } else {
        leave_alone(path, "it is unusable and no copy of it could be kept");
        log->warn("{} is unusable ({}); using the default settings, could not keep a copy ({}), and the file is "
                  "left alone",
                  path.string(), why, kept.error().to_string());
    }
    return default_settings();
}

}  // namespace

Settings load_settings_from(const fs::path& dir) {
    fs::path path = dir / "settings.json";
    fs::path bad = dir / "settings.json.bad";
    auto data = read_file(path, kStateFileLimit);
    // Tested ahead of the general failure below, which would ban saving without trying to make a
    // copy.
    if (!data.ok() && data.error().errnum() == EFBIG) {
        // Too large to be settings: copied without being read.
        return unusable_settings(path, bad, data.error().to_string(), [&]() -> Status {
            std::error_code ec;
            // Overwriting is needed because a copy from an earlier failure may be there; without
            // it the call would fail and the path would be banned. Only the latest unusable file
            // is kept.
            fs::copy_file(path, bad, fs::copy_options::overwrite_existing, ec);
            if (ec) return Error::io(ec.value());
            return {};
        });
    }
    if (!data.ok()) {
        // No file there at all (a missing folder, or a file where a folder should be) is not a read failure.
        if (data.error().errnum() == ENOENT || data.error().errnum() == ENOTDIR) {
            // Nothing is left to protect, so a ban from an earlier load ends here: removing the
            // unreadable file and loading again makes saving possible.
            stop_leaving_alone(path);
        } else {
            leave_alone(path, "it could not be read: " + data.error().to_string());
            logging::get("glimmerframe_receiver::records")
                ->warn("could not read {}: {}; using the default settings, and the file is left alone", path.string(),
                       data.error().to_string());
        }
        return default_settings();
    }
    auto settings = settings_from_json(*data);
    if (settings.ok()) {
        stop_leaving_alone(path);
        return std::move(*settings);
    }
    // Writes the text already in memory instead of reading the file again, so the copy holds
    // exactly what was rejected.
    return unusable_settings(path, bad, settings.error().to_string(),
                             [&] { return write_file_atomically(bad, *data); });
}

Settings load_settings() {
    auto dir = config_dir();
    if (!dir) return default_settings();
    return load_settings_from(*dir);
}

// Refuses a path that an earlier load in this process banned, and reports the reason. The ban is
// not stored on disk, so a new process has to load the file to find the problem again.
Status save_settings_to(const fs::path& dir, const Settings& settings) {
    const fs::path path = dir / "settings.json";
    if (auto why = left_alone_because(path))
        return Error::message("not replacing it, " + *why).context("writing " + path.string());
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows in the write below
    return write_file_atomically(path, settings_to_json(settings),
                                 {.temp_stem = "", .follow_target_link = true});
}

// The status is dropped on purpose, and without a configuration folder nothing is written. Callers
// that must know whether the save worked use save_settings_to.
void save_settings(const Settings& settings) {
    if (auto dir = config_dir()) (void)save_settings_to(*dir, settings);
}

}  // namespace glimmerframe
