// The decoder's frame sinks for one output pipeline, in their order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <gst/app/gstappsink.h>

#include "media/output_pipeline.h"
#include "media/sinks.h"

namespace glimmerframe {

class FrameSinks {
public:
    FrameSinks(uint32_t width, uint32_t height, std::vector<std::shared_ptr<FrameSink>> sinks)
        : width_(width), height_(height), sinks_(std::move(sinks)) {}

    // The size every frame should have.
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

    // Hands the frame's pixels to each sink in order. Takes the buffer and
    // returns it: the same one when nobody else holds it. A frame of the
    // wrong size passes untouched and is reported once.
    GstBuffer* edit(GstBuffer* decoded);
    // Hands the finished frame to each sink in order.
    void take(GstBuffer* frame);

private:
    uint32_t width_;
    uint32_t height_;
    std::vector<std::shared_ptr<FrameSink>> sinks_;
    std::atomic<bool> size_warned_{false};
};

// Where the frame sinks are wired: the looks thumbnail sees the picture as
// decoded, the output's colour and background work follows, then the
// snapshot and the output take the finished frame. The sinks hold the output.
std::shared_ptr<FrameSinks> output_frame_sinks(std::shared_ptr<OutputPipeline> output);

// Height of the 160-wide looks thumbnail of an output size.
uint32_t thumbnail_height(uint32_t width, uint32_t height);

// New-sample callback of the decoder's sink: the finished frame to the sinks.
GstFlowReturn take_frame(GstAppSink* sink, FrameSinks& sinks);

}  // namespace glimmerframe
