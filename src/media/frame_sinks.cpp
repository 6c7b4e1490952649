/*
 * Passes each decoded YUY2 frame through an ordered list of sinks in two steps: FrameSinks::edit
 * maps the buffer for writing and lets the sinks work on its pixels in place, then
 * FrameSinks::take hands them the finished buffer. output_frame_sinks puts the thumbnail sink
 * first, so that it reads the picture before the output gets its turn. Thumbnails and snapshots
 * both end in the output's PreviewSlot, whose snapshot_wanted flag carries the request for a
 * snapshot.
 */
#include "media/frame_sinks.h"

#include <chrono>
#include <mutex>

#include "base/logging.h"
#include "media/effects.h"

namespace glimmerframe {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The looks thumbnail of the picture as decoded, at most every 200 ms.
class ThumbnailSink final : public FrameSink {
public:
    // last_ starts 200 ms in the past, so the first frame is due at once.
    ThumbnailSink(std::shared_ptr<PreviewSlot> preview, uint32_t width, uint32_t height)
        : preview_(std::move(preview)), width_(width), height_(height), last_(Clock::now() - 200ms) {}

    void edit(std::span<uint8_t> yuy2) override {
        if (!due(Clock::now())) return;
        const uint32_t th = thumbnail_height(width_, height_);
        preview_->store_thumbnail(downscale_yuy2(yuy2, width_, height_, 160, th), 160, th);
    }

private:
    bool due(Clock::time_point now) {
        std::lock_guard lock(mu_);
        // The caller reads the clock before taking the lock, so a thread that had to wait can
        // bring a time older than last_; it counts as not due.
        if (now < last_ || now - last_ < 200ms) return false;
        last_ = now;
        return true;
    }

    std::shared_ptr<PreviewSlot> preview_;
    uint32_t width_;
    uint32_t height_;
    std::mutex mu_;
    Clock::time_point last_;  // guarded by mu_
};

// One finished frame whenever the window asks for a snapshot.
class SnapshotSink final : public FrameSink {
public:
    SnapshotSink(std::shared_ptr<PreviewSlot> preview, uint32_t width, uint32_t height)
        : preview_(std::move(preview)), width_(width), height_(height) {}

    void take(GstBuffer* frame) override {
        // Testing and clearing the flag in one atomic step lets one request yield at most one
        // snapshot.
        if (!preview_->snapshot_wanted.exchange(false)) return;
        GstMapInfo map;
        if (!gst_buffer_map(frame, &map, GST_MAP_READ)) return;
        Snapshot snap{std::vector<uint8_t>(map.data, map.data + map.size), width_, height_};
        gst_buffer_unmap(frame, &map);
        preview_->store_snapshot(std::move(snap));
    }

private:
    std::shared_ptr<PreviewSlot> preview_;
    uint32_t width_;
    uint32_t height_;
};

}  // namespace

// Keeps the aspect ratio, rounds down to an even number and stays within 2 to 640. For 1366x768,
// 768 * 160 / 1366 gives 89, which becomes 88. A zero width is taken as 1 to avoid dividing by
// zero.
uint32_t thumbnail_height(uint32_t width, uint32_t height) {
    uint64_t h = uint64_t(height) * 160 / (width == 0 ? 1 : width);
    if (h < 3) h = 2;
    if (h > 640) h = 640;
    return static_cast<uint32_t>(h & ~uint64_t(1));
}

GstBuffer* FrameSinks::edit(GstBuffer* decoded) {
    // Nobody else holds a frame on its way into the decoder's sink, so this
    // neither copies nor allocates.
    GstBuffer* frame = gst_buffer_make_writable(decoded);
    GstMapInfo map;
    if (!gst_buffer_map(frame, &map, GST_MAP_READWRITE)) return frame;
    const uint64_t frame_bytes = uint64_t(width_) * height_ * 2;
    // YUY2 takes two bytes per pixel, so 1920x1080 needs 4147200 bytes. A longer buffer is
    // accepted too, but the sinks see only that leading part.
    if (map.size >= frame_bytes) {
        const std::span<uint8_t> pixels(map.data, frame_bytes);
        for (const auto& sink : sinks_) sink->edit(pixels);
    } else if (!size_warned_.exchange(true)) {
        logging::get("glimmerframe_receiver::video")
            ->debug("frame is {} bytes, expected {}; skipping effects", map.size, frame_bytes);
    }
    gst_buffer_unmap(frame, &map);
    return frame;
}

void FrameSinks::take(GstBuffer* frame) {
    for (const auto& sink : sinks_) sink->take(frame);
}

std::shared_ptr<FrameSinks> output_frame_sinks(std::shared_ptr<OutputPipeline> output) {
    const uint32_t width = output->width, height = output->height;
    std::vector<std::shared_ptr<FrameSink>> sinks;
    if (output->preview) {
        sinks.push_back(std::make_shared<ThumbnailSink>(output->preview, width, height));
        sinks.push_back(std::make_shared<SnapshotSink>(output->preview, width, height));
    }
    // Moved last, because the size and the preview are read from output above.
    sinks.push_back(std::move(output));
    return std::make_shared<FrameSinks>(width, height, std::move(sinks));
}

GstFlowReturn take_frame(GstAppSink* sink, FrameSinks& sinks) {
    SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_EOS;
    GstBuffer* decoded = gst_sample_get_buffer(sample.get());
    if (!decoded) return GST_FLOW_OK;
    BufferPtr frame(gst_buffer_ref(decoded));
    // The sample holds its own reference to the buffer; releasing it first leaves just the one in
    // frame from this function while the sinks run.
    sample.reset();
    sinks.take(frame.get());
    return GST_FLOW_OK;
}

}  // namespace glimmerframe
