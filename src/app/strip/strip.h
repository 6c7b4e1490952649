// The strip under the preview: its state record and the small records its
// parts share. Confined to the window's thread; workers hand results back
// through the thumbnail channel or the snapshot writer's and the captures
// listing's join handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/background_job.h"
#include "app/gui_context.h"
#include "app/worker_pool.h"
#include "base/channel.h"
#include "base/error.h"
#include "engine/status.h"
#include "media/capture_files.h"

namespace glimmerframe {

struct App;

using StripClock = std::chrono::steady_clock;

// The camera state plus effects a scene is compared by.
struct SceneKey {
    std::string camera;
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint64_t bitrate_steps = 0;  // bitrate / 100,000
    std::int64_t zoom_tenths = 0;     // zoom x 10, rounded half away from zero
    bool torch = false;
    bool stabilization = false;
    bool mirror = false;
    Effects effects;

    // Effects compare as floats: a NaN makes two keys unequal.
    friend bool operator==(const SceneKey&, const SceneKey&) = default;
};

SceneKey scene_key(const State& state, const Effects& effects);

// The line of feedback under the capture section.
struct StatusMessage {
    std::string text;
    bool is_error = false;
    StripClock::time_point posted_at;
};

// An RGBA picture, rows top to bottom, not premultiplied.
struct ThumbnailPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct ThumbnailResult {
    std::filesystem::path path;
    std::optional<ThumbnailPicture> picture;
};

// A file's size and modification time: a thumbnail that failed is tried
// again only once they change.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Each holds the stamp of the file as it was checked (none when it could not
// be read).
struct ThumbnailLoading {
    std::optional<FileStamp> stamp;
};
struct ThumbnailUnavailable {
    std::optional<FileStamp> stamp;
};
// The texture belongs to the entry: whoever removes or replaces it frees it.
using ThumbnailState = std::variant<ThumbnailLoading, TextureHandle, ThumbnailUnavailable>;

using ThumbnailChannel = Channel<ThumbnailResult>;
// Lists the recordings and snapshots folders (newest_captures; tests put a
// slow one in its place).
using CaptureLister =
    std::function<std::vector<CaptureEntry>(const std::filesystem::path&, const std::filesystem::path&)>;
// The snapshot writer's outcome: the written file, or the error to show.
using SnapshotOutcome = Result<std::filesystem::path>;

struct StripState {
    StripState();
    ~StripState();
    StripState(const StripState&) = delete;
    StripState& operator=(const StripState&) = delete;

    std::optional<std::size_t> applied_scene;
    // One channel: the strip keeps a sending end and the receiving end, so
    // the pump never sees it closed; closing it at the end tells workers.
    std::shared_ptr<ThumbnailChannel> thumbnail_tx;
    std::shared_ptr<ThumbnailChannel> thumbnail_rx;
    std::vector<CaptureEntry> captures;  // newest first, at most six
    std::optional<StatusMessage> status;
    std::optional<SceneKey> applied_key;
    std::optional<std::pair<std::size_t, std::string>> rename;
    std::optional<StripClock::time_point> last_rescan;
    std::optional<StripClock::time_point> snapshot_request;
    std::optional<StripClock::time_point> applied_at;
    std::map<std::filesystem::path, ThumbnailState> thumbnails;
    std::optional<BackgroundJob<SnapshotOutcome>> snapshot_thread;
    // The captures listing in flight, if any.
    std::optional<BackgroundJob<std::vector<CaptureEntry>>> listing;
    CaptureLister capture_lister;
    // The thumbnail workers and the snapshot writer.
    WorkerPool workers;
};

// Replaces the shown message, whatever its age or kind.
void post_status(StripState& strip, std::string text, bool is_error, StripClock::time_point now = StripClock::now());
void post_error_status(StripState& strip, std::string text, StripClock::time_point now = StripClock::now());

// "Couldn't save your settings: {}" with the failure's causes, said once.
std::string settings_save_error_text(const Error& error);
// For other parts of the window: a settings save that failed, shown on the
// strip's message line.
void post_settings_save_error(StripState& strip, const Error& error);

// The strip's per-frame housekeeping (workers, captures listing); see capture_pump.h.
void capture_pump(App& app, GuiContext& context, const EngineStatus& status);

}  // namespace glimmerframe
