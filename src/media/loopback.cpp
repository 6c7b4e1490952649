#include "media/loopback.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/logging.h"
#include "base/text.h"

namespace glimmerframe {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> video_log() { return logging::get("glimmerframe_receiver::video"); }
std::shared_ptr<spdlog::logger> loopback_log() {
    return logging::get("glimmerframe_receiver::loopback");
}

ElementPtr find_element(GstElement* pipeline, const char* name) {
    return ElementPtr(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

// Frames are stamped again by the live sources they are pushed into.
void clear_timestamps(GstBuffer* buffer) {
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
}

bool set_string_property(GstElement* element, const std::string& property, const std::string& value) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), property.c_str())) return false;
    g_object_set(element, property.c_str(), value.c_str(), nullptr);
    return true;
}

}  // namespace

// ---- GStreamer helpers ----------------------------------------------------

Result<ElementPtr> parse_pipeline(const std::string& description) {
    GError* err = nullptr;
    GstElement* element = gst_parse_launch(description.c_str(), &err);
    if (element) gst_object_ref_sink(element);
    ElementPtr pipeline(element);
    if (err) {
        std::string message = err->message ? err->message : "unknown error";
        g_error_free(err);
        if (pipeline) stop_pipeline(pipeline.get());
        return Error::message("building pipeline: " + message);
    }
    if (!pipeline) return Error::message("building pipeline: unknown error");
    if (!GST_IS_PIPELINE(pipeline.get())) return Error::message("not a pipeline");
    return pipeline;
}

Result<ElementPtr> find_appsrc(GstElement* pipeline) {
    ElementPtr src = find_element(pipeline, "src");
    if (!src || !GST_IS_APP_SRC(src.get())) return Error::message("pipeline has no appsrc");
    return src;
}

Status start_pipeline(GstElement* pipeline, const char* step) {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return {};
    BusPtr bus(gst_element_get_bus(pipeline));
    std::optional<std::string> cause = bus ? first_bus_error(bus.get()) : std::nullopt;
    stop_pipeline(pipeline);
    return Error::message(cause.value_or("the state change failed")).context(step);
}

void stop_pipeline(GstElement* pipeline) {
    if (pipeline) gst_element_set_state(pipeline, GST_STATE_NULL);
}

std::string yuy2_caps_text(uint32_t width, uint32_t height, std::optional<uint32_t> fps) {
    std::string text =
        fmt::format("video/x-raw,format=YUY2,width={},height={},pixel-aspect-ratio=1/1", width, height);
    if (fps) text += fmt::format(",framerate={}/1", *fps);
    return text;
}

Result<CapsPtr> yuy2_caps(uint32_t width, uint32_t height, std::optional<uint32_t> fps) {
    std::string text = yuy2_caps_text(width, height, fps);
    CapsPtr caps(gst_caps_from_string(text.c_str()));
    if (!caps) return Error::message("bad caps: " + text);
    return caps;
}

std::optional<std::string> first_bus_error(GstBus* bus) {
    while (GstMessage* raw = gst_bus_pop(bus)) {
        MessagePtr msg(raw);
        if (GST_MESSAGE_TYPE(raw) != GST_MESSAGE_ERROR) continue;
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(raw, &err, &debug);
        std::string text = err && err->message ? err->message : "unknown error";
        if (debug && *debug) text += fmt::format(" ({})", debug);
        if (err) g_error_free(err);
        g_free(debug);
        return text;
    }
    return std::nullopt;
}

std::vector<uint8_t> black_yuy2_frame(size_t pixel_pairs) {
    std::vector<uint8_t> out(pixel_pairs * 4);
    for (size_t i = 0; i < out.size(); i += 4) {
        out[i] = 16;
        out[i + 1] = 128;
        out[i + 2] = 16;
        out[i + 3] = 128;
    }
    return out;
}

// ---- Loopback device ------------------------------------------------------

Status set_v4l2_control(const std::string& device, uint32_t id, int32_t value) {
    int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Error::io(errno);
    v4l2_control control{};
    control.id = id;
    control.value = value;
    int rc = ::ioctl(fd, VIDIOC_S_CTRL, &control);
    int saved = errno;
    ::close(fd);
    if (rc < 0) return Error::io(saved);
    return {};
}

std::shared_ptr<const LoopbackDeviceHooks> default_loopback_device_hooks() {
    static const auto hooks = std::make_shared<const LoopbackDeviceHooks>();
    return hooks;
}

std::optional<std::pair<uint32_t, uint32_t>> parse_device_format(std::string_view text) {
    text = trim(text);
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view size = text.substr(colon + 1);
    size = size.substr(0, size.find('@'));
    size_t x = size.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = parse_u32(size.substr(0, x));
    auto h = parse_u32(size.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return std::make_pair(*w, *h);
}

// ---- Virtual-camera sink --------------------------------------------------

LoopbackSink::~LoopbackSink() { stop_pipeline(pipeline.get()); }

Result<std::unique_ptr<LoopbackSink>> start_loopback_sink(
    const OutputTarget& target, uint32_t width, uint32_t height, uint32_t fps,
    std::shared_ptr<const LoopbackDeviceHooks> hooks) {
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
    GF_TRY(sink->pipeline,
           hooks->parse("appsrc name=src is-live=true format=time do-timestamp=true ! "
                          "queue max-size-buffers=2 leaky=downstream ! " + sink_part));
    GF_TRY(sink->src, find_appsrc(sink->pipeline.get()));
    if (target.kind == OutputTarget::Kind::V4l2) {
        // The path is set as a property, never pasted into the description.
        ElementPtr element = find_element(sink->pipeline.get(), "sink");
        if (!element || !set_string_property(element.get(), hooks->device_property, target.device))
            return Error::message("the virtual-camera sink takes no device path");
        sink->device = target.device;
    }
    GF_TRY(CapsPtr caps, yuy2_caps(width, height, fps));
    gst_app_src_set_caps(GST_APP_SRC(sink->src.get()), caps.get());
    GF_TRY_VOID(start_pipeline(sink->pipeline.get(), "starting the virtual camera"));
    return sink;
}

// ---- Preview slot ---------------------------------------------------------

std::shared_ptr<const PreviewFrame> PreviewSlot::latest_preview() {
    std::lock_guard lock(preview_mu);
    return preview;
}

std::shared_ptr<const PreviewFrame> PreviewSlot::latest_thumbnail() {
    std::lock_guard lock(thumbnail_mu);
    return thumbnail;
}

std::optional<Snapshot> PreviewSlot::take_snapshot() {
    std::lock_guard lock(snapshot_mu);
    std::optional<Snapshot> out = std::move(snapshot);
    snapshot.reset();
    return out;
}

namespace {
void store_next(std::mutex& mu, std::shared_ptr<const PreviewFrame>& field, std::vector<uint8_t> bytes,
                uint32_t width, uint32_t height) {
    auto frame = std::make_shared<PreviewFrame>();
    frame->bytes = std::move(bytes);
    frame->width = width;
    frame->height = height;
    std::lock_guard lock(mu);
    frame->seq = field ? field->seq + 1 : 0;
    field = std::move(frame);
}
}  // namespace

void PreviewSlot::store_preview(std::vector<uint8_t> bytes, uint32_t width, uint32_t height) {
    store_next(preview_mu, preview, std::move(bytes), width, height);
}

void PreviewSlot::store_thumbnail(std::vector<uint8_t> bytes, uint32_t width, uint32_t height) {
    store_next(thumbnail_mu, thumbnail, std::move(bytes), width, height);
}

GstFlowReturn store_preview_frame(GstAppSink* sink, PreviewSlot& slot) {
    SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstCaps* caps = gst_sample_get_caps(sample.get());
    if (!buffer || !caps || gst_caps_get_size(caps) == 0) return GST_FLOW_OK;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height))
        return GST_FLOW_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_FLOW_OK;
    std::vector<uint8_t> bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    slot.store_preview(std::move(bytes), static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    return GST_FLOW_OK;
}

// ---- Output pipeline ------------------------------------------------------

uint32_t preview_height(uint32_t width, uint32_t height) {
    uint64_t h = uint64_t(height) * 640 / (width == 0 ? 1 : width);
    if (h < 3) h = 2;
    h = std::min<uint64_t>(h, UINT32_MAX);
    return static_cast<uint32_t>(h & ~uint64_t(1));
}

OutputPipeline::~OutputPipeline() {
    stop_pipeline(pipeline.get());
    {
        std::lock_guard lock(virtual_camera_mu);
        virtual_camera.reset();
    }
    // Tells the background threads to stop.
    std::lock_guard lock(processor_mu);
    processor.reset();
}

void push_output_frame(OutputPipeline& output, BufferPtr frame) {
    {
        std::lock_guard lock(output.virtual_camera_mu);
        if (output.virtual_camera)
            gst_app_src_push_buffer(GST_APP_SRC(output.virtual_camera->src.get()),
                                    gst_buffer_ref(frame.get()));
    }
    gst_app_src_push_buffer(GST_APP_SRC(output.src.get()), frame.release());
}

namespace {

GstFlowReturn on_preview_sample(GstAppSink* sink, gpointer data) {
    return store_preview_frame(sink, **static_cast<std::shared_ptr<PreviewSlot>*>(data));
}

void drop_preview_slot_ref(gpointer data) { delete static_cast<std::shared_ptr<PreviewSlot>*>(data); }

BufferPtr idle_picture(uint32_t width, uint32_t height, const char* text, bool warn) {
    auto rendered = render_idle_screen(width, height, text);
    if (rendered.ok()) return std::move(rendered).value();
    if (warn)
        video_log()->warn("could not render idle screen ({}); using black", rendered.error().text());
    std::vector<uint8_t> black = black_yuy2_frame(size_t(width) * height / 2);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, black.size(), nullptr);
    gst_buffer_fill(buffer, 0, black.data(), black.size());
    return BufferPtr(buffer);
}

// Reads the device's format file; the size it reports, if any.
std::optional<std::pair<uint32_t, uint32_t>> device_size(const LoopbackDeviceHooks& hooks,
                                                          const std::string& device) {
    std::string name = std::filesystem::path(device).filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto text = read_text_file(hooks.sysfs_root + "/" + name + "/format");
    if (!text.ok()) return std::nullopt;
    return parse_device_format(*text);
}

// Stores the "Camera is off" picture in the device as its timeout image.
Status keep_timeout_picture(const OutputPipeline& out, const std::string& device, uint32_t width,
                            uint32_t height, GstBuffer* camera_off) {
    const LoopbackDeviceHooks& hooks = *out.hooks;
    if (auto st = hooks.set_control(device, kKeepFormatControl, 1); !st)
        return std::move(st).context("keep_format");
    if (auto st = hooks.set_control(device, kTimeoutImageIoControl, 1); !st)
        return std::move(st).context("timeout_image_io");

    GF_TRY(ElementPtr pipeline,
           parse_pipeline("appsrc name=src format=time ! " + hooks.sink_factory + " name=sink sync=false"));
    GF_TRY(ElementPtr src, find_appsrc(pipeline.get()));
    ElementPtr sink = find_element(pipeline.get(), "sink");
    if (!sink || !set_string_property(sink.get(), hooks.device_property, device))
        return Error::message("the virtual-camera sink takes no device path");
    GF_TRY(CapsPtr caps, yuy2_caps(width, height, out.fps));
    gst_app_src_set_caps(GST_APP_SRC(src.get()), caps.get());
    GF_TRY_VOID(start_pipeline(pipeline.get(), "starting the timeout image writer"));

    gst_app_src_push_buffer(GST_APP_SRC(src.get()), gst_buffer_copy(camera_off));
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));

    BusPtr bus(gst_element_get_bus(pipeline.get()));
    std::optional<Status> outcome;
    while (!outcome) {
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
    stop_pipeline(pipeline.get());
    if (!outcome->ok()) return *outcome;

    if (auto st = hooks.set_control(device, kTimeoutControl, 1500); !st)
        return std::move(st).context("timeout");
    return {};
}

void virtual_camera_thread(std::weak_ptr<OutputPipeline> weak, BufferPtr idle, BufferPtr camera_off,
                           BusPtr bus) {
    for (;;) {
        BusPtr camera_bus;
        {
            std::shared_ptr<OutputPipeline> out = weak.lock();
            if (!out) break;

            bool idle_due;
            {
                std::lock_guard lock(out->last_frame_mu);
                auto now = Clock::now();
                idle_due = now >= out->last_frame && now - out->last_frame >= 500ms;
            }
            if (idle_due) push_output_frame(*out, BufferPtr(gst_buffer_copy(idle.get())));

            std::optional<std::string> device;
            const LoopbackSink* sink_seen = nullptr;
            {
                std::lock_guard lock(out->virtual_camera_mu);
                if (LoopbackSink* sink = out->virtual_camera.get()) {
                    sink_seen = sink;
                    camera_bus.reset(gst_element_get_bus(sink->pipeline.get()));
                    std::lock_guard dlock(sink->device_mu);
                    device = sink->device;
                }
            }

            if (device) {
                // The device takes on the size only after the sink negotiated it.
                auto size = device_size(*out->hooks, *device);
                if (size && size->first == out->width && size->second == out->height) {
                    Status st = keep_timeout_picture(*out, *device, size->first, size->second,
                                                     camera_off.get());
                    if (st)
                        video_log()->debug("{} stays a camera while the app is off", *device);
                    else
                        video_log()->warn("could not keep {} listed as a camera: {}", *device,
                                          st.error().to_string());
                    // One attempt per sink, whatever its outcome. A sink the
                    // engine started meanwhile keeps its own attempt.
                    std::lock_guard lock(out->virtual_camera_mu);
                    if (out->virtual_camera && out->virtual_camera.get() == sink_seen) {
                        std::lock_guard dlock(out->virtual_camera->device_mu);
                        out->virtual_camera->device.reset();
                    }
                }
            }
        }

        if (auto err = first_bus_error(bus.get())) video_log()->warn("output error: {}", *err);
        if (camera_bus)
            if (auto err = first_bus_error(camera_bus.get())) video_log()->warn("output error: {}", *err);

        std::this_thread::sleep_for(200ms);
    }
}

}  // namespace

Result<std::shared_ptr<OutputPipeline>> start_output_pipeline(
    const OutputTarget& target, uint32_t width, uint32_t height, uint32_t fps,
    std::shared_ptr<PreviewSlot> preview, std::shared_ptr<LiveEffects> effects,
    std::shared_ptr<const LoopbackDeviceHooks> hooks) {
    if (!hooks) hooks = default_loopback_device_hooks();
    uint32_t h = preview_height(width, height);

    std::string description =
        "appsrc name=src is-live=true format=time do-timestamp=true ! tee name=t "
        "t. ! queue max-size-buffers=2 leaky=downstream ! fakesink sync=false ";
    if (preview)
        description += fmt::format(
            "t. ! queue max-size-buffers=1 leaky=downstream ! videorate drop-only=true max-rate=20 ! "
            "videoscale ! videoconvert ! video/x-raw,format=RGBA,width=640,height={} ! "
            "appsink name=preview sync=false max-buffers=1 drop=true",
            h);

    GF_TRY(ElementPtr pipeline, hooks->parse(description));
    if (preview) {
        ElementPtr sink = find_element(pipeline.get(), "preview");
        if (!sink || !GST_IS_APP_SINK(sink.get()))
            return Error::message("output pipeline has no preview appsink");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = on_preview_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks,
                                   new std::shared_ptr<PreviewSlot>(preview), drop_preview_slot_ref);
    }
    GF_TRY(ElementPtr src, find_appsrc(pipeline.get()));
    GF_TRY(CapsPtr caps, yuy2_caps(width, height, fps));
    gst_app_src_set_caps(GST_APP_SRC(src.get()), caps.get());
    GF_TRY_VOID(start_pipeline(pipeline.get(), "starting output pipeline"));

    auto sink = start_loopback_sink(target, width, height, fps, hooks);
    if (!sink.ok()) {
        stop_pipeline(pipeline.get());
        return std::move(sink).error();
    }

    auto now = Clock::now();
    auto out = std::make_shared<OutputPipeline>();
    out->pipeline = std::move(pipeline);
    out->src = std::move(src);
    out->effects = std::move(effects);
    out->virtual_camera = std::move(sink).value();
    out->last_frame = now - 500ms;
    out->preview = std::move(preview);
    out->last_thumbnail = now - 200ms;
    out->width = width;
    out->height = height;
    out->fps = fps;
    out->hooks = hooks;
    out->processor = new_frame_processor(width, height);

    BufferPtr idle = idle_picture(width, height, kIdleText, true);
    BufferPtr camera_off = idle_picture(width, height, kCameraOffText, false);

    BusPtr bus(gst_element_get_bus(out->pipeline.get()));
    if (!bus) {
        video_log()->critical("pipeline has a bus");
        std::abort();
    }
    try {
        std::thread(virtual_camera_thread, std::weak_ptr<OutputPipeline>(out), std::move(idle),
                    std::move(camera_off), std::move(bus))
            .detach();
    } catch (const std::system_error& e) {
        video_log()->critical("failed to spawn thread: {}", e.what());
        std::abort();
    }
    return out;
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
    g_object_set(overlay.get(), "text", text.c_str(), "font-desc", font.c_str(), nullptr);
    ElementPtr sink = find_element(pipeline.get(), "sink");
    if (!sink || !GST_IS_APP_SINK(sink.get())) return Error::message("no appsink");
    GF_TRY(CapsPtr caps, yuy2_caps(width, height, std::nullopt));
    gst_app_sink_set_caps(GST_APP_SINK(sink.get()), caps.get());
    GF_TRY_VOID(start_pipeline(pipeline.get(), "rendering the idle screen"));
    SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 3 * GST_SECOND));
    stop_pipeline(pipeline.get());
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample.get()) : nullptr;
    if (!buffer) return Error::message("idle screen render timed out");
    // A private copy without timestamps: the live sources stamp each push.
    BufferPtr out(gst_buffer_copy_deep(buffer));
    clear_timestamps(out.get());
    return out;
}

}  // namespace glimmerframe
