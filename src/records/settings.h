// The user's settings and scene slots, and settings.json: lenient loading,
// atomic saving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/effects.h"
#include "records/json_reader.h"

namespace glimmerframe {

enum class CaptureFormat : std::uint8_t { Mp4, Mkv };

struct Scene {
    std::string name = "Scene";
    std::string position = "back";
    std::string lens = "wide";
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 30;
    std::string codec = "h264";
    std::uint64_t bitrate = 8000000;
    double zoom = 1.0;
    bool mirror = false;
    bool torch = false;
    bool stabilization = true;
    Effects effects;
    bool operator==(const Scene&) const = default;
};

using SceneSlot = std::optional<Scene>;

Scene default_scene();
std::vector<SceneSlot> default_scenes();

struct Settings {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 30;
    bool hw_decode = false;
    std::string device = "/dev/video10";
    bool auto_connect = true;
    std::optional<std::string> last_phone;
    std::optional<std::string> last_phone_id;
    bool close_to_tray = true;
    bool onboarded = false;
    Effects effects;
    std::optional<std::string> captures_dir;
    CaptureFormat capture_format = CaptureFormat::Mp4;
    std::vector<SceneSlot> scenes = default_scenes();
    bool mic_auto = true;
    float mic_gain_db = 0.0f;
    bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Reading and writing the settings record itself (no file involved).
Result<Settings> settings_from_json(std::string_view text);
std::string settings_to_json(const Settings& settings);
// The scenes member: anything unusable gives the default scenes; always 4
// slots, effects sanitised.
std::vector<SceneSlot> read_scene_slots(const JsonValue& value);

// settings.json in the configuration folder. Loading never fails: an
// unusable file gives the defaults (with a warning and a copy of the file
// kept as settings.json.bad). A file that could not be read, or an unusable
// one that could not be copied, is never replaced by this process: saves to
// it fail. Saving is atomic and best effort.
Settings load_settings();
void save_settings(const Settings& settings);
// The same against an explicit folder (tests, callers that know it).
Settings load_settings_from(const std::filesystem::path& config_dir);
Status save_settings_to(const std::filesystem::path& config_dir, const Settings& settings);

}  // namespace glimmerframe
