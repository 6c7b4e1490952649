/*
 * Fills the gaps in an output's frame stream from a background thread. The constructor renders two
 * still pictures on the caller's thread, then starts a loop that runs until the thread is asked to
 * stop. Each round pushes the idle picture if one is due, takes a snapshot of the virtual camera,
 * tries once per sink to store the camera-off picture, and logs bus errors. The loop reaches the
 * output only through KeptOutput, whose implementation does the locking, so slow device work here
 * holds none of the output's locks.
 */
#include "media/keeper.h"

#include <gst/app/gstappsink.h>

#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/stoppable_sleep.h"

namespace glimmerframe {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> video_log() { return logging::get("glimmerframe_receiver::video"); }

BufferPtr idle_picture(uint32_t width, uint32_t height, const char* text, bool warn) {
    auto rendered = render_idle_screen(width, height, text);
    if (rendered.ok()) return std::move(rendered).value();
    if (warn)
        video_log()->warn("could not render idle screen ({}); using black", rendered.error().text());
    // YUY2 packs two pixels into one four-byte group, so the count passed is half the pixels: 1280
    // x 720 gives 460800.
    std::vector<uint8_t> black = black_yuy2_frame(size_t(width) * height / 2);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, black.size(), nullptr);
    gst_buffer_fill(buffer, 0, black.data(), black.size());
    return BufferPtr(buffer);
}

void keeper_thread(std::stop_token stop, KeptOutput* out, KeeperSetup setup, BufferPtr idle,
                   BufferPtr camera_off) {
    while (!stop.stop_requested()) {
        BusPtr camera_bus;
        {
            // The copy is a new buffer object over the same pixels, so stamps set on it downstream
            // leave the kept picture untouched. Pushing it does not count as a real frame, so once
            // 500 ms have passed a picture goes out every round, about five a second.
            if (out->idle_due(Clock::now())) out->push_frame(BufferPtr(gst_buffer_copy(idle.get())));

            KeptOutput::Camera camera = out->camera();
            camera_bus = std::move(camera.bus);

            if (camera.device) {
                const std::string& device = *camera.device;
                // The device takes on the size only after the sink negotiated it.
                auto size = device_size(*setup.hooks, device);
                // Any other size, such as 640x480 left in the device for a 1280x720 output, skips
                // the attempt without using it up; the next round looks again.
                if (size && size->first == setup.width && size->second == setup.height) {
                    Status st = keep_timeout_picture(*setup.hooks, device, size->first, size->second,
                                                     setup.fps, camera_off.get());
                    if (st)
                        video_log()->debug("{} stays a camera while the app is off", device);
                    else
                        video_log()->warn("could not keep {} listed as a camera: {}", device,
                                          st.error().to_string());
                    // One attempt per sink, whatever its outcome.
                    out->timeout_picture_tried(camera.sink);
                }
            }
        }

        // Logs at most one error per bus and round. The camera bus is an owned reference, so it
        // stays valid even if the sink was replaced since the snapshot.
        if (auto err = first_bus_error(setup.bus.get())) video_log()->warn("output error: {}", *err);
        if (camera_bus)
            if (auto err = first_bus_error(camera_bus.get())) video_log()->warn("output error: {}", *err);

        sleep_unless_stopped(stop, 200ms);
    }
}

}  // namespace

Keeper::Keeper(KeptOutput& output, KeeperSetup setup) {
    BufferPtr idle = idle_picture(setup.width, setup.height, kIdleText, true);
    BufferPtr camera_off = idle_picture(setup.width, setup.height, kCameraOffText, false);
    // Checked before setup moves into the thread, which reads this bus every round.
    if (!setup.bus) {
        video_log()->critical("pipeline has a bus");
        std::abort();
    }
    try {
        thread_ = std::jthread(keeper_thread, &output, std::move(setup), std::move(idle), std::move(camera_off));
    } catch (const std::system_error& e) {
        video_log()->critical("failed to spawn thread: {}", e.what());
        std::abort();
    }
}

// ---- Idle pictures --------------------------------------------------------

uint32_t idle_font_px(uint32_t height) { return height > 207 ? height / 16 : 12; }

Result<BufferPtr> render_idle_screen(uint32_t width, uint32_t height, const std::string& text) {
    GF_TRY(ElementPtr pipeline,
           parse_pipeline(fmt::format(
               "videotestsrc num-buffers=1 pattern=black ! video/x-raw,width={},height={} ! "
               "textoverlay name=text auto-resize=false valignment=center halignment=center "
               "line-alignment=center ! videoconvert ! appsink name=sink",
               width, height)));
    ElementPtr overlay = find_element(pipeline.get(), "text");
    if (!overlay) return Error::message("no textoverlay");
    std::string font = fmt::format("Sans {}px", idle_font_px(height));
    // Set as properties, so the line break in the text needs no quoting in the pipeline
    // description.
    g_object_set(overlay.get(), "text", text.c_str(), "font-desc", font.c_str(), nullptr);
    ElementPtr sink = find_element(pipeline.get(), "sink");
    if (!sink || !GST_IS_APP_SINK(sink.get())) return Error::message("no appsink");
    GF_TRY(CapsPtr caps, yuy2_caps(width, height, std::nullopt));
    gst_app_sink_set_caps(GST_APP_SINK(sink.get()), caps.get());
    GF_TRY_VOID(start_pipeline(pipeline.get(), "rendering the idle screen"));
    SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 3 * GST_SECOND));
    // The sample holds its own reference to the buffer, so the picture outlives the stopped
    // pipeline. A null sample is handled after the stop, so the timeout path stops the pipeline
    // too.
    stop_pipeline(pipeline.get());
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    if (!buffer) return Error::message("idle screen render timed out");
    // A private copy without timestamps: the live sources stamp each push.
    BufferPtr out(gst_buffer_copy_deep(buffer));
    clear_timestamps(out.get());
    return out;
}

}  // namespace glimmerframe
