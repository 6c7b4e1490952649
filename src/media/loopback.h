// The output side of the media pipeline: finished YUY2 frames go into the
// output pipeline (a discarding branch and, for the window, an RGBA preview
// branch) and into the virtual-camera sink (the loopback device or a window).
// A keeper thread per output pipeline pushes an idle picture while no real
// frame comes and leaves a "Camera is off" picture in the loopback device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "media/background/processor.h"
#include "media/effects.h"
#include "base/error.h"

namespace glimmerframe {

// ---- GStreamer references -------------------------------------------------

struct GstObjectUnref {
    void operator()(gpointer p) const {
        if (p) gst_object_unref(p);
    }
};
struct GstMiniObjectUnref {
    void operator()(gpointer p) const {
        if (p) gst_mini_object_unref(GST_MINI_OBJECT_CAST(p));
    }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, GstObjectUnref>;
using BufferPtr = std::unique_ptr<GstBuffer, GstMiniObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, GstMiniObjectUnref>;
using SamplePtr = std::unique_ptr<GstSample, GstMiniObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, GstMiniObjectUnref>;

// Parses a launch description made only of our own constant text and numbers
// ("building pipeline: {}", "not a pipeline").
Result<ElementPtr> parse_pipeline(const std::string& description);
// The application source named "src" ("pipeline has no appsrc").
Result<ElementPtr> find_appsrc(GstElement* pipeline);
// Sets PLAYING; on failure the pipeline is set to NULL and the error carries
// `step` as context and the first bus error (or a plain text) as cause.
Status start_pipeline(GstElement* pipeline, const char* step);
// Sets NULL and waits for the change to finish.
void stop_pipeline(GstElement* pipeline);

// "video/x-raw,format=YUY2,width=W,height=H,pixel-aspect-ratio=1/1[,framerate=F/1]"
std::string yuy2_caps_text(uint32_t width, uint32_t height, std::optional<uint32_t> fps);
// The caps of that text, or "bad caps: {text}".
Result<CapsPtr> yuy2_caps(uint32_t width, uint32_t height, std::optional<uint32_t> fps);

// Pops messages without waiting until an error comes ("{message} ({debug})"
// or the message alone) or the bus is empty. Messages behind the error stay.
std::optional<std::string> first_bus_error(GstBus* bus);

// 4 × pixel_pairs bytes of YUY2 black (16, 128, 16, 128, ...).
std::vector<uint8_t> black_yuy2_frame(size_t pixel_pairs);

// ---- Loopback device ------------------------------------------------------

// The loopback driver's private controls.
inline constexpr uint32_t kKeepFormatControl = 0x00980900 + 0xF000;      // 10025216
inline constexpr uint32_t kTimeoutControl = 0x00980900 + 0xF002;         // 10025218
inline constexpr uint32_t kTimeoutImageIoControl = 0x00980900 + 0xF003;  // 10025219

// Opens the device read-write, issues VIDIOC_S_CTRL {id, value}, closes it.
Status set_v4l2_control(const std::string& device, uint32_t id, int32_t value);

// How the device is reached. The defaults are the real driver's; tests swap
// in a private sysfs folder, a recording control setter and a sink element
// that writes somewhere harmless.
struct LoopbackDeviceHooks {
    std::string sysfs_root = "/sys/class/video4linux";
    std::function<Status(const std::string& device, uint32_t id, int32_t value)> set_control =
        set_v4l2_control;
    // The sink element factory and the property that takes the device path.
    std::string sink_factory = "v4l2sink";
    std::string device_property = "device";
    // Builds the output and virtual-camera pipelines from their descriptions.
    std::function<Result<ElementPtr>(const std::string& description)> parse = parse_pipeline;
};
std::shared_ptr<const LoopbackDeviceHooks> default_loopback_device_hooks();

// Output size of the device's sysfs "format" text ("YUYV:1280x720@30").
// Leading/trailing white space is ignored; each number may carry one "+".
std::optional<std::pair<uint32_t, uint32_t>> parse_device_format(std::string_view text);

// ---- Output target and sinks ----------------------------------------------

struct OutputTarget {
    enum class Kind { V4l2, Window, Null };
    Kind kind = Kind::Null;
    std::string device;  // V4l2 only

    static OutputTarget v4l2(std::string device) { return {Kind::V4l2, std::move(device)}; }
    static OutputTarget window() { return {Kind::Window, {}}; }
    static OutputTarget null() { return {Kind::Null, {}}; }
};

// The virtual-camera pipeline. Releasing it stops the pipeline.
struct LoopbackSink {
    ElementPtr pipeline;
    ElementPtr src;
    // The device path while the keeper has not yet tried to leave its
    // timeout picture in it; none for the window output and afterwards.
    std::mutex device_mu;
    std::optional<std::string> device;

    LoopbackSink() = default;
    LoopbackSink(const LoopbackSink&) = delete;
    LoopbackSink& operator=(const LoopbackSink&) = delete;
    ~LoopbackSink();
};

// None for the Null target. Errors: the pipeline errors and the context
// "starting the virtual camera" (a missing or busy device).
Result<std::unique_ptr<LoopbackSink>> start_loopback_sink(
    const OutputTarget& target, uint32_t width, uint32_t height, uint32_t fps,
    std::shared_ptr<const LoopbackDeviceHooks> hooks = nullptr);

// ---- Preview slot ---------------------------------------------------------

// An immutable picture handed to the window.
struct PreviewFrame {
    std::vector<uint8_t> bytes;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t seq = 0;  // previous frame's seq + 1; 0 for the first in its field
};

struct Snapshot {
    std::vector<uint8_t> bytes;  // YUY2 at the output size
    uint32_t width = 0;
    uint32_t height = 0;
};

// Shared between the engine, the window and every output pipeline. Each
// field has its own lock, held only to swap or copy.
struct PreviewSlot {
    std::mutex preview_mu;
    std::shared_ptr<const PreviewFrame> preview;  // RGBA, 640 wide
    std::mutex thumbnail_mu;
    std::shared_ptr<const PreviewFrame> thumbnail;  // YUY2, 160 wide
    std::mutex snapshot_mu;
    std::optional<Snapshot> snapshot;
    std::atomic<bool> snapshot_wanted{false};

    std::shared_ptr<const PreviewFrame> latest_preview();
    std::shared_ptr<const PreviewFrame> latest_thumbnail();
    std::optional<Snapshot> take_snapshot();
    // Stores the next frame of a field (seq continues from the last one).
    void store_preview(std::vector<uint8_t> bytes, uint32_t width, uint32_t height);
    void store_thumbnail(std::vector<uint8_t> bytes, uint32_t width, uint32_t height);
};

// ---- Output pipeline ------------------------------------------------------

struct OutputPipeline {
    ElementPtr pipeline;
    ElementPtr src;
    std::shared_ptr<LiveEffects> effects;
    std::mutex virtual_camera_mu;
    std::unique_ptr<LoopbackSink> virtual_camera;
    std::mutex last_frame_mu;
    std::chrono::steady_clock::time_point last_frame;
    std::shared_ptr<PreviewSlot> preview;
    std::mutex last_thumbnail_mu;
    std::chrono::steady_clock::time_point last_thumbnail;
    // Background blur or replacement for frames of the output size.
    std::mutex processor_mu;
    std::unique_ptr<FrameProcessor> processor;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    std::atomic<bool> size_warned{false};
    std::shared_ptr<const LoopbackDeviceHooks> hooks;

    OutputPipeline() = default;
    OutputPipeline(const OutputPipeline&) = delete;
    OutputPipeline& operator=(const OutputPipeline&) = delete;
    ~OutputPipeline();
};

// 640 × height × 640 / width, at least 2, rounded down to even.
uint32_t preview_height(uint32_t width, uint32_t height);

// Builds and starts the output pipeline (with the preview branch when a slot
// is given; without effects, frames pass unchanged) and the virtual-camera sink, renders the idle pictures and starts
// the keeper thread. Blocks for up to 6 s while the idle pictures render.
Result<std::shared_ptr<OutputPipeline>> start_output_pipeline(
    const OutputTarget& target, uint32_t width, uint32_t height, uint32_t fps,
    std::shared_ptr<PreviewSlot> preview, std::shared_ptr<LiveEffects> effects,
    std::shared_ptr<const LoopbackDeviceHooks> hooks = nullptr);

// Sends one frame (its reference is taken over) to the virtual camera and the
// output pipeline. Full or stopped pipelines drop it.
void push_output_frame(OutputPipeline& output, BufferPtr frame);

// New-sample callback of the preview sink.
GstFlowReturn store_preview_frame(GstAppSink* sink, PreviewSlot& slot);

// ---- Idle pictures --------------------------------------------------------

inline constexpr const char* kIdleText = "Glimmer Frame\nOpen the app on your phone";
inline constexpr const char* kCameraOffText = "Glimmer Frame\nCamera is off";

// Font size of the idle pictures in pixels: height / 16 above 207, else 12.
uint32_t idle_font_px(uint32_t height);
// One YUY2 picture of the text centred on black; waits at most 3 s.
Result<BufferPtr> render_idle_screen(uint32_t width, uint32_t height, const std::string& text);

}  // namespace glimmerframe
