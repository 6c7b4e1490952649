/*
 * Drives the loopback device through control calls, its sysfs format text and short GStreamer
 * pipelines. start_loopback_sink builds the long-lived sink that frames are pushed into, and
 * records the device path in it. That path later lets the keeper compare device_size with the
 * output size and call keep_timeout_picture, which writes one picture through a separate pipeline.
 * Everything that touches the device goes through LoopbackDeviceHooks, so the driver, the sysfs
 * folder and the sink element can be swapped together.
 */
#include "media/loopback.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/files.h"
#include "base/text.h"

namespace glimmerframe {

namespace {

std::shared_ptr<spdlog::logger> loopback_log() {
    return logging::get("glimmerframe_receiver::loopback");
}

bool set_string_property(GstElement* element, const std::string& property, const std::string& value) {
    // g_object_set only logs a warning for an unknown property, so the lookup is what lets the
    // caller notice a sink without one.
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), property.c_str())) return false;
    g_object_set(element, property.c_str(), value.c_str(), nullptr);
    return true;
}

}  // namespace

// ---- Loopback device ------------------------------------------------------

Status set_v4l2_control(const std::string& device, uint32_t id, int32_t value) {
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Error::io(errno);
    v4l2_control control{};
    control.id = id;
    control.value = value;
    int rc = ::ioctl(fd, VIDIOC_S_CTRL, &control);
    // close may overwrite errno, so the ioctl's value is saved first.
    int saved = errno;
    ::close(fd);
    if (rc < 0) return Error::io(saved);
    return {};
}

std::shared_ptr<const LoopbackDeviceHooks> default_loopback_device_hooks() {
    // Built on first use and shared by every caller that passes no hooks; the language makes this
    // initialisation thread-safe.
    static const auto hooks = std::make_shared<const LoopbackDeviceHooks>();
    return hooks;
}

// For "YUYV:1280x720@30" the part after the colon is "1280x720@30", cutting at the @ leaves
// "1280x720", and the x splits it into 1280 and 720. A missing colon or x, or a number that does
// not parse, gives none.
std::optional<std::pair<uint32_t, uint32_t>> parse_device_format(std::string_view text) {
    text = trim(text);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view size = text.substr(colon + 1);
    // Without an @ the find returns npos, and substr then keeps the whole text, so the rate is
    // optional.
    size = size.substr(0, size.find('@'));
    size_t x = size.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = parse_u32(size.substr(0, x));
    auto h = parse_u32(size.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
}

std::optional<std::pair<uint32_t, uint32_t>> device_size(const LoopbackDeviceHooks& hooks,
                                                          const std::string& device) {
    std::string name = std::filesystem::path(device).filename().string();
    // Only the last path component is used: /dev/video10 reads video10/format below the sysfs
    // root. These three names would point at the root itself or its parent instead of a device.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto text = read_text_file(hooks.sysfs_root + "/" + name + "/format");
    if (!text.ok()) return std::nullopt;
    return parse_device_format(*text);
}

// The steps run in a fixed order and the first failure ends them, so the timeout is set only after
// the picture was written. The call blocks while the writer pipeline runs, which is why the keeper
// makes it without holding the output's locks.
Status keep_timeout_picture(const LoopbackDeviceHooks& hooks, const std::string& device, uint32_t width,
                            uint32_t height, uint32_t fps, GstBuffer* camera_off) {
    if (auto st = hooks.set_control(device, kKeepFormatControl, 1); !st)
        return std::move(st).context("keep_format");
    // Must come before the sink below opens the device, since it directs what is written next into
    // the timeout image.
    if (auto st = hooks.set_control(device, kTimeoutImageIoControl, 1); !st)
        return std::move(st).context("timeout_image_io");

    GF_TRY(ElementPtr pipeline,
           parse_pipeline("appsrc name=src format=time ! " + hooks.sink_factory + " name=sink sync=false"));
    GF_TRY(ElementPtr src, find_appsrc(pipeline.get()));
    ElementPtr sink = find_element(pipeline.get(), "sink");
    if (!sink || !set_string_property(sink.get(), hooks.device_property, device))
        return Error::message("the virtual-camera sink takes no device path");
    GF_TRY(CapsPtr caps, yuy2_caps(width, height, fps));
    gst_app_src_set_caps(GST_APP_SRC(src.get()), caps.get());
    GF_TRY_VOID(start_pipeline(pipeline.get(), "starting the timeout image writer"));

    // appsrc takes ownership of the buffer it is given, so it gets a copy and the caller keeps its
    // picture.
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), gst_buffer_copy(camera_off));
    // Ends the stream after one buffer. The EOS message reaches the bus only once the sink has
    // finished with the picture, and the loop below waits for it.
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));

    BusPtr bus(gst_element_get_bus(pipeline.get()));
    std::optional<Status> outcome;
    while (!outcome) {
        // Other messages, such as state changes, are skipped and start a new wait, so the 3 s
        // limit applies to each message and not to the whole write.
        MessagePtr msg(gst_bus_timed_pop(bus.get(), 3 * GST_SECOND));
        if (!msg) {
            outcome = Status(Error::message("writing the timeout image timed out"));
        } else if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_EOS) {
            outcome = Status();
        } else if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gst_message_parse_error(msg.get(), &err, nullptr);
            outcome = Status(Error::message(
                fmt::format("writing the timeout image: {}", err && err->message ? err->message : "")));
            if (err) g_error_free(err);
        }
    }
    // Stops the writer on success and failure alike, before the outcome is looked at.
    stop_pipeline(pipeline.get());
    if (!outcome->ok()) return *outcome;

    if (auto st = hooks.set_control(device, kTimeoutControl, 1500); !st)
        return std::move(st).context("timeout");
    return {};
}

// ---- Virtual-camera sink --------------------------------------------------

LoopbackSink::~LoopbackSink() { stop_pipeline(pipeline.get()); }

Result<std::unique_ptr<LoopbackSink>> start_loopback_sink(
    const OutputTarget& target, uint32_t width, uint32_t height, uint32_t fps,
    std::shared_ptr<const LoopbackDeviceHooks> hooks) {
    // A null pointer inside a successful result means no virtual camera is wanted; it is not an
    // error.
    if (target.kind == OutputTarget::Kind::Null) return std::unique_ptr<LoopbackSink>();
    if (!hooks) hooks = default_loopback_device_hooks();

    std::string sink_part;
    if (target.kind == OutputTarget::Kind::V4l2) {
        // An empty path would leave the sink on its built-in default device.
        if (target.device.empty())
            return Error::message("no loopback device was given").context("starting the virtual camera");
        // Release a format kept from an earlier run so the new size can be set.
        if (auto st = hooks->set_control(target.device, kKeepFormatControl, 0); !st)
            loopback_log()->debug("could not release the kept format of {}: {}", target.device,
                                  st.error().to_string());
        sink_part = hooks->sink_factory + " name=sink sync=false";
    } else {
        sink_part = "videoconvert ! autovideosink sync=false";
    }

    auto sink = std::make_unique<LoopbackSink>();
    // The queue holds two buffers and drops the oldest when full, so a slow device loses frames
    // instead of delaying them. From here on, an early return destroys the sink object, whose
    // destructor stops the pipeline.
    GF_TRY(sink->pipeline,
           hooks->parse("appsrc name=src is-live=true format=time do-timestamp=true ! "
                        "queue max-size-buffers=2 leaky=downstream ! " + sink_part));
    GF_TRY(sink->src, find_appsrc(sink->pipeline.get()));
    keep_newest_frames(sink->src.get());
    if (target.kind == OutputTarget::Kind::V4l2) {
        // The path is set as a property, never pasted into the description.
        ElementPtr element = find_element(sink->pipeline.get(), "sink");
        if (!element || !set_string_property(element.get(), hooks->device_property, target.device))
            return Error::message("the virtual-camera sink takes no device path");
        // Needs no lock, as no other thread has the sink yet. A set path is what tells the keeper
        // that one timeout-picture attempt is still open; the window output leaves it unset.
        sink->device = target.device;
    }
    GF_TRY(CapsPtr caps, yuy2_caps(width, height, fps));
    gst_app_src_set_caps(GST_APP_SRC(sink->src.get()), caps.get());
    GF_TRY_VOID(start_pipeline(sink->pipeline.get(), "starting the virtual camera"));
    return sink;
}

}  // namespace glimmerframe
