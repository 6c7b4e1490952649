// GStreamer helpers shared by every pipeline of the library: the one family
// of owning pointers, building and starting pipelines, YUY2 caps and bus
// errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "base/error.h"

namespace glimmerframe {

// ---- Owning pointers --------------------------------------------------------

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

// ---- Pipelines --------------------------------------------------------------

// Parses a launch description made only of our own constant text and numbers
// ("building pipeline: {}", "not a pipeline").
Result<ElementPtr> parse_pipeline(const std::string& description);
// The element of a bin by its name, if any.
ElementPtr find_element(GstElement* pipeline, const char* name);
// The application source named "src" ("pipeline has no appsrc").
Result<ElementPtr> find_appsrc(GstElement* pipeline);
// Lets the application source hold at most two frames, dropping the oldest:
// a full or stopped pipeline must not keep every frame pushed into it.
void keep_newest_frames(GstElement* appsrc);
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

// Frames are stamped again by the live sources they are pushed into.
void clear_timestamps(GstBuffer* buffer);

// 4 × pixel_pairs bytes of YUY2 black (16, 128, 16, 128, ...).
std::vector<uint8_t> black_yuy2_frame(size_t pixel_pairs);

}  // namespace glimmerframe
