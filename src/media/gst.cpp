/*
 * Wraps the GStreamer calls the pipelines share, turning raw pointers and GError values into
 * owning pointers and Result errors. A pipeline comes from parse_pipeline, its parts are looked up
 * by name, and start_pipeline sets it running or, on failure, takes the cause from the bus through
 * first_bus_error and returns it to NULL. The remaining helpers deal with YUY2 caps, buffer times
 * and black frames.
 */
#include "media/gst.h"

#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

namespace glimmerframe {

Result<ElementPtr> parse_pipeline(const std::string& description) {
    GError* err = nullptr;
    GstElement* element = gst_parse_launch(description.c_str(), &err);
    // gst_parse_launch returns a floating reference; sinking it makes it a real one, which
    // ElementPtr later gives back.
    if (element) gst_object_ref_sink(element);
    ElementPtr pipeline(element);
    // The parser can return an element together with an error, for a recoverable problem. That
    // still counts as failure here, and the partial pipeline is stopped before its pointer
    // releases it.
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

ElementPtr find_element(GstElement* pipeline, const char* name) {
    return ElementPtr(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

Result<ElementPtr> find_appsrc(GstElement* pipeline) {
    ElementPtr src = find_element(pipeline, "src");
    if (!src || !GST_IS_APP_SRC(src.get())) return Error::message("pipeline has no appsrc");
    return src;
}

void keep_newest_frames(GstElement* appsrc) {
    gst_app_src_set_max_buffers(GST_APP_SRC(appsrc), 2);
    // Leaking downstream drops the oldest queued buffer, so a third frame pushed into a full queue
    // displaces the first.
    gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
}

Status start_pipeline(GstElement* pipeline, const char* step) {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return {};
    BusPtr bus(gst_element_get_bus(pipeline));
    // Read before stop_pipeline, since a pipeline going to NULL flushes its bus by default and the
    // error would be lost.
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

void clear_timestamps(GstBuffer* buffer) {
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
}

// Four bytes cover two pixels as Y0 U Y1 V: luma 16 is black in limited range and chroma 128 is
// neutral. A 1920x1080 frame is 1036800 pairs, or 4147200 bytes.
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

}  // namespace glimmerframe
