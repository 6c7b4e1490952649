// The loopback device behind the virtual camera: its driver controls, its
// sysfs format, the virtual-camera sink pipeline (the device or a window)
// and the "Camera is off" picture left in the device as its timeout image.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "media/gst.h"

namespace glimmerframe {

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

// Reads the device's sysfs format file; the size it reports, if any.
std::optional<std::pair<uint32_t, uint32_t>> device_size(const LoopbackDeviceHooks& hooks,
                                                          const std::string& device);

// Stores `camera_off` in the device as its timeout image (keep the format,
// write the picture, then the timeout). Errors name the step that failed.
Status keep_timeout_picture(const LoopbackDeviceHooks& hooks, const std::string& device, uint32_t width,
                            uint32_t height, uint32_t fps, GstBuffer* camera_off);

// ---- Output target and sink -------------------------------------------------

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

}  // namespace glimmerframe
