/*
 * Runs the program from process-wide set-up to its exit status. It takes the single-instance lock,
 * starts logging and GStreamer, then hands run_native a callback that builds the App from the
 * window's GuiContext. When run_native returns, the recorder registered by that callback is
 * finished and the lock released. Errors are printed to stderr with status 1, except a GStreamer
 * failure, which is logged instead.
 */
#include "app/app_main.h"

#include <gst/gst.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/instance_lock.h"
#include "app/quit.h"
#include "app/runner.h"
#include "app/tray_service.h"
#include "base/assets.h"
#include "base/error_text.h"
#include "base/logging.h"
#include "base/process.h"
#include "engine/log_file.h"
#include "media/gstreamer_layout.h"
#include "media/picture.h"
#include "records/folders.h"

GF_DECLARE_ASSET(logo_png)

namespace glimmerframe {
namespace {

int fail(const Error& error) {
    std::fputs(error_long_form(error).c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

// There are three outcomes: an error when the folder or the lock fails, an empty optional when
// another instance is running, and otherwise the held lock.
Result<std::optional<InstanceLock>> lock_instance() {
    auto folder = runtime_dir();
    if (!folder.ok())
        return std::move(folder).error().context(std::string("could not open the lock file ") + kInstanceLockName);
    return take_instance_lock(*folder);
}

std::optional<RgbaImage> window_icon() {
    auto picture = decode_picture(GF_ASSET(logo_png));
    if (!picture.ok()) return std::nullopt;
    return RgbaImage{static_cast<std::uint32_t>(picture->width), static_cast<std::uint32_t>(picture->height),
                     std::move(picture->rgba)};
}

}  // namespace

int app_main(int argc, char** argv) {
    ignore_sigpipe();
    return_large_blocks_to_the_system();
    use_private_gstreamer_layout();

    auto lock = lock_instance();
    if (!lock.ok()) return fail(lock.error());
    if (!lock->has_value()) {
        report_already_running();
        return 0;
    }

    // Logging starts only once the lock is held, so a second instance has already left by this
    // point.
    init_file_logging();
    GError* gst_error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &gst_error)) {
        logging::get(kAppLogTarget)
            ->error("could not start GStreamer: {}", gst_error && gst_error->message ? gst_error->message : "unknown error");
        if (gst_error) g_error_free(gst_error);
        return 1;
    }

    WindowOptions options;
    options.title = "Glimmer Frame";
    options.app_id = kAppId;
    options.icon = window_icon();

    watch_quit_signals();
    AppStartOptions start;
    start.args.assign(argv, argv + argc);
    start.engine_threads = engine_threads();
    start.start_tray = start_tray;
    // The callback moves start away, so it can be run only once.
    const Status outcome = run_native("Glimmer Frame", options, [&](std::shared_ptr<GuiContext> context) {
        auto app = App::create(std::move(context), std::move(start));
        set_quit_recorder(app->engine_handle.recorder);
        return app;
    });
    // The window closed for good: a running recording is finished first.
    if (auto recorder = quit_recorder()) finish_recordings(*recorder);
    // Held until the recordings are finished, so no second instance starts in the meantime. The
    // window's own error is reported after that, so a failed run still finishes its recording.
    lock->reset();
    if (!outcome.ok()) return fail(outcome.error());
    return 0;
}

}  // namespace glimmerframe
