#include "app/strip/capture_pump.h"

#include <system_error>

#include "app/app.h"
#include "app/strip/capture_check.h"
#include "app/strip/file_programs.h"
#include "app/strip/snapshot_writer.h"
#include "app/strip/thumbnails.h"
#include "base/logging.h"
#include "base/text.h"
#include "media/recorder.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

// The message line shows a failure for 8 s; the log keeps it.
void post_snapshot_failure(StripState& strip, const std::string& why, StripClock::time_point now) {
    logging::get(kAppLogTarget)->warn("could not save the snapshot: {}", why);
    post_error_status(strip, "Couldn't save the snapshot: " + why, now);
}

void free_if_ready(GuiContext& gui, const ThumbnailState& state) {
    if (const auto* texture = std::get_if<TextureHandle>(&state)) gui.free_texture(*texture);
}

void take_snapshot_copy(StripState& strip, const EngineHandle& engine, const EngineStatus& status,
                        StripClock::time_point now) {
    if (!strip.snapshot_request) return;
    std::optional<Snapshot> copy = engine.preview->take_snapshot();
    if (!copy) {
        if (elapsed_since(*strip.snapshot_request, now) > kSnapshotWait) {
            strip.snapshot_request.reset();
            post_error_status(strip, "No picture to capture yet.", now);
        }
        return;
    }
    strip.snapshot_request.reset();
    fs::path folder = absolute_path(snapshots_dir(status.settings));
    // A writer still held finishes in the pool; its result is lost.
    strip.snapshot_thread.reset();
    try {
        strip.snapshot_thread = BackgroundJob<SnapshotOutcome>::start(
            strip.workers, [folder = std::move(folder), frame = std::move(*copy)]() mutable {
                return write_snapshot(std::move(folder), std::move(frame.bytes), frame.width, frame.height);
            });
    } catch (const std::system_error& e) {
        post_snapshot_failure(strip, e.what(), now);
    }
}

void post_snapshot_result(StripState& strip, StripClock::time_point now) {
    if (!strip.snapshot_thread || !strip.snapshot_thread->finished()) return;
    BackgroundJob<SnapshotOutcome> done = std::move(*strip.snapshot_thread);
    strip.snapshot_thread.reset();
    try {
        SnapshotOutcome outcome = done.take();
        if (outcome.ok()) {
            post_status(strip, "Snapshot saved: " + utf8_lossy(outcome->filename().string()), false, now);
            strip.last_rescan.reset();
        } else {
            post_snapshot_failure(strip, outcome.error().to_string(), now);
        }
    } catch (...) {
        logging::get(kAppLogTarget)->error("could not save the snapshot: the writer ended abnormally");
        post_error_status(strip, "Couldn't save the snapshot.", now);
    }
}

// A failed thumbnail is tried again only for a file that changed since
// (its size or modification time), so a picture that cannot be decoded is
// not decoded again at every listing.
bool failed_on_another_file(const fs::path& path, const ThumbnailState& state) {
    const auto* failed = std::get_if<ThumbnailUnavailable>(&state);
    if (!failed) return false;
    return !failed->stamp || current_file_stamp(path) != failed->stamp;
}

// Takes a finished listing: the newest captures, their thumbnails kept,
// dropped or started.
void take_listing(StripState& strip, GuiContext& gui, StripClock::time_point now) {
    if (!strip.listing || !strip.listing->finished()) return;
    BackgroundJob<std::vector<CaptureEntry>> done = std::move(*strip.listing);
    strip.listing.reset();
    try {
        strip.captures = done.take();
    } catch (...) {
        return;  // the list shown stays until the next listing
    }

    for (auto it = strip.thumbnails.begin(); it != strip.thumbnails.end();) {
        const bool listed = std::any_of(strip.captures.begin(), strip.captures.end(),
                                        [&](const CaptureEntry& c) { return c.path == it->first; });
        if (listed && !failed_on_another_file(it->first, it->second)) {
            ++it;
            continue;
        }
        free_if_ready(gui, it->second);
        it = strip.thumbnails.erase(it);
    }
    for (const CaptureEntry& entry : strip.captures) {
        if (strip.thumbnails.contains(entry.path)) continue;
        // Only a regular file gets a worker: anything else (a FIFO, a
        // device) could block it for ever.
        const CaptureFileCheck check = check_capture_file(entry.path);
        if (!check.regular) {
            strip.thumbnails.emplace(entry.path, ThumbnailUnavailable{check.stamp});
            continue;
        }
        try {
            strip.workers.start([tx = strip.thumbnail_tx, path = entry.path, kind = entry.kind] {
                thumbnail_worker(tx, path, kind);
            });
            strip.thumbnails.emplace(entry.path, ThumbnailLoading{check.stamp});
        } catch (const std::system_error& e) {
            strip.thumbnails.emplace(entry.path, ThumbnailUnavailable{});
            post_error_status(strip, std::string("Couldn't make a thumbnail: ") + e.what(), now);
        }
    }
}

// The folders are listed on a worker: a large or slow folder never holds a
// frame. One listing at a time; one asked for meanwhile starts once it lands.
void start_listing(StripState& strip, const EngineStatus& status, StripClock::time_point now) {
    if (strip.listing) return;
    if (strip.last_rescan && elapsed_since(*strip.last_rescan, now) <= kRescanInterval) return;
    strip.last_rescan = now;
    try {
        strip.listing = BackgroundJob<std::vector<CaptureEntry>>::start(
            strip.workers, [list = strip.capture_lister, recordings = absolute_path(recordings_dir(status.settings)),
                            snapshots = absolute_path(snapshots_dir(status.settings))] {
                return list(recordings, snapshots);
            });
    } catch (const std::system_error&) {
        // Tried again at the next interval.
    }
}

void receive_thumbnails(StripState& strip, GuiContext& gui) {
    while (std::optional<ThumbnailResult> result = strip.thumbnail_rx->try_recv()) {
        ThumbnailState state = ThumbnailUnavailable{};
        if (auto it = strip.thumbnails.find(result->path); it != strip.thumbnails.end()) {
            if (const auto* loading = std::get_if<ThumbnailLoading>(&it->second))
                state = ThumbnailUnavailable{loading->stamp};
        }
        if (result->picture) {
            RgbaImage image{result->picture->width, result->picture->height, std::move(result->picture->rgba)};
            state = gui.load_texture(utf8_lossy(result->path.string()), image);
        }
        auto [it, inserted] = strip.thumbnails.try_emplace(result->path, state);
        if (!inserted) {
            free_if_ready(gui, it->second);
            it->second = std::move(state);
        }
    }
}

// The phone has sent its Capabilities once it has named a camera.
bool phone_described(const PhoneStatus& phone) { return !phone.capabilities.cameras.empty() && phone.state; }

}  // namespace

StripClock::duration elapsed_since(StripClock::time_point t, StripClock::time_point now) {
    return now > t ? now - t : StripClock::duration::zero();
}

std::vector<CaptureEntry> newest_captures(const fs::path& recordings, const fs::path& snapshots) {
    std::vector<CaptureEntry> entries;
    std::vector<fs::path> folders{recordings};
    if (snapshots != recordings) folders.push_back(snapshots);
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (auto entry = read_capture_entry(*it)) entries.push_back(std::move(*entry));
        }
    }
    sort_capture_entries(entries);
    if (entries.size() > kListedCaptures) entries.resize(kListedCaptures);
    return entries;
}

void run_capture_pump(StripState& strip, const EngineHandle& engine, GuiContext& gui, const EngineStatus& status,
                      StripClock::time_point now) {
    const std::vector<fs::path> saved = collect_finished_recordings(*engine.recorder);
    std::optional<std::string> notice = take_recording_notice(*engine.recorder);
    // A recording that failed or held nothing leaves a notice and no file
    // under its name: its tile goes in this frame, as a saved one comes.
    if (!saved.empty() || notice) strip.last_rescan.reset();
    if (notice) post_status(strip, std::move(*notice), false, now);

    take_snapshot_copy(strip, engine, status, now);
    post_snapshot_result(strip, now);
    take_listing(strip, gui, now);
    start_listing(strip, status, now);
    receive_thumbnails(strip, gui);

    if (strip.status && elapsed_since(strip.status->posted_at, now) > kMessageLifetime) strip.status.reset();

    if (strip.applied_at && !strip.applied_key && elapsed_since(*strip.applied_at, now) > kAppliedKeyDelay &&
        status.phone && phone_described(*status.phone))
        strip.applied_key = scene_key(*status.phone->state, status.settings.effects);
}

void capture_pump(App& app, GuiContext& context, const EngineStatus& status) {
    run_capture_pump(app.strip_state, app.engine_handle, context, status, StripClock::now());
}

}  // namespace glimmerframe
