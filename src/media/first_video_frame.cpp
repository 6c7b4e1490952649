#include "media/first_video_frame.h"

#include <gst/app/gstappsink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "media/gst.h"

namespace glimmerframe {
namespace {

// The descriptor, not the path: a path opened again could name another file
// by then, a FIFO whose open never returns among them.
constexpr const char* kFirstFrame =
    "fdsrc name=src blocksize=65536 ! decodebin ! videoconvert ! videoflip video-direction=auto ! videoscale ! "
    "video/x-raw,format=RGBA,width=320,pixel-aspect-ratio=1/1 ! appsink name=out sync=false max-buffers=1";
constexpr auto kPrerollWait = std::chrono::seconds(5);
constexpr const char* kReadLimitMessage = "glimmerframe-first-frame-read-limit";

// One decoding thread: each thread of a frame-threaded decoder holds frames
// of its own, hundreds of megabytes for one first frame of a 4K stream.
void decode_on_one_thread(GstBin*, GstBin*, GstElement* element, gpointer) noexcept {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", 1, nullptr);
}

// Counts what the source reads; past the limit nothing more goes on, and the
// waiting thread is told once.
struct ReadCount {
    GstElement* pipeline;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> told{false};
};

GstPadProbeReturn count_read(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
    auto* count = static_cast<ReadCount*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const std::uint64_t read = count->bytes += buffer ? gst_buffer_get_size(buffer) : 0;
    if (read <= kFirstFrameReadLimit) return GST_PAD_PROBE_OK;
    if (!count->told.exchange(true))
        gst_element_post_message(count->pipeline,
                                 gst_message_new_application(GST_OBJECT(count->pipeline),
                                                             gst_structure_new_empty(kReadLimitMessage)));
    return GST_PAD_PROBE_DROP;
}

// Waits until the sink holds its first frame (true), or an error, the end of
// the file, the read limit or the time limit comes first.
bool wait_for_preroll(GstElement* pipeline) {
    BusPtr bus(gst_element_get_bus(pipeline));
    if (!bus) return false;
    const auto deadline = std::chrono::steady_clock::now() + kPrerollWait;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MessagePtr msg(gst_bus_timed_pop_filtered(
            bus.get(), GstClockTime(left.count()),
            GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR | GST_MESSAGE_EOS | GST_MESSAGE_APPLICATION)));
        if (!msg) return false;
        switch (GST_MESSAGE_TYPE(msg.get())) {
            case GST_MESSAGE_ASYNC_DONE:
                if (GST_MESSAGE_SRC(msg.get()) == GST_OBJECT(pipeline)) return true;
                break;
            case GST_MESSAGE_APPLICATION:
                if (gst_message_has_name(msg.get(), kReadLimitMessage)) return false;
                break;
            default:
                return false;
        }
    }
}

}  // namespace

bool read_first_video_frame(
    int fd,
    const std::function<void(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba)>& take) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    auto parsed = parse_pipeline(kFirstFrame);
    if (!parsed.ok()) return false;
    ElementPtr pipeline = std::move(*parsed);
    ElementPtr src = find_element(pipeline.get(), "src");
    ElementPtr out = find_element(pipeline.get(), "out");
    if (!src || !out || !GST_IS_APP_SINK(out.get())) return false;
    g_object_set(src.get(), "fd", fd, nullptr);
    g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(decode_on_one_thread), nullptr);
    ReadCount count{pipeline.get()};
    {
        std::unique_ptr<GstPad, GstObjectUnref> pad(gst_element_get_static_pad(src.get(), "src"));
        if (!pad) return false;
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_read, &count, nullptr);
    }
    SamplePtr sample;
    if (gst_element_set_state(pipeline.get(), GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE &&
        wait_for_preroll(pipeline.get()))
        sample.reset(gst_app_sink_try_pull_preroll(GST_APP_SINK(out.get()), 0));
    // Also whatever half-started: nothing is disposed of outside NULL, and
    // the probe's count lives only until here.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (!sample) return false;
    GstCaps* caps = gst_sample_get_caps(sample.get());
    const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    gint width = 0, height = 0;
    if (!s || !gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) ||
        width <= 0 || height <= 0)
        return false;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
    take(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
         std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    return true;
}

}  // namespace glimmerframe
