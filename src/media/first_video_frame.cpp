#include "media/first_video_frame.h"

#include <gst/app/gstappsink.h>

#include <utility>

#include "base/text.h"
#include "media/gst.h"

namespace glimmerframe {
namespace {

constexpr const char* kFirstFrame =
    "filesrc name=src ! decodebin ! videoconvert ! videoflip video-direction=auto ! videoscale ! "
    "video/x-raw,format=RGBA,width=320,pixel-aspect-ratio=1/1 ! appsink name=out sync=false max-buffers=1";
constexpr GstClockTime kPrerollWait = 5 * GST_SECOND;

// One decoding thread: each thread of a frame-threaded decoder holds frames
// of its own, hundreds of megabytes for one first frame of a 4K stream.
void decode_on_one_thread(GstBin*, GstBin*, GstElement* element, gpointer) noexcept {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", 1, nullptr);
}

}  // namespace

bool read_first_video_frame(
    const std::filesystem::path& path,
    const std::function<void(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba)>& take) {
    auto parsed = parse_pipeline(kFirstFrame);
    if (!parsed.ok()) return false;
    ElementPtr pipeline = std::move(*parsed);
    ElementPtr src = find_element(pipeline.get(), "src");
    if (!src) return false;
    g_object_set(src.get(), "location", utf8_lossy(path.string()).c_str(), nullptr);
    g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(decode_on_one_thread), nullptr);
    ElementPtr out = find_element(pipeline.get(), "out");
    if (!out || !GST_IS_APP_SINK(out.get())) return false;
    if (gst_element_set_state(pipeline.get(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        // Whatever half-started must not be disposed of outside NULL.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return false;
    }
    SamplePtr sample(gst_app_sink_try_pull_preroll(GST_APP_SINK(out.get()), kPrerollWait));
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
