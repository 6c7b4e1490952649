// The output pipeline: finished YUY2 frames go into a discarding branch and,
// for the window, an RGBA preview branch into the preview slot, and into the
// virtual-camera sink. A keeper thread per output pipeline covers the time
// without frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <gst/app/gstappsink.h>

#include "base/error.h"
#include "media/background/processor.h"
#include "media/effects.h"
#include "media/gst.h"
#include "media/keeper.h"
#include "media/loopback.h"
#include "media/preview_slot.h"
#include "media/sinks.h"

namespace glimmerframe {

// New-sample callback of the preview sink.
GstFlowReturn store_preview_frame(GstAppSink* sink, PreviewSlot& slot);

struct OutputPipeline;

// Builds and starts the output pipeline (with the preview branch when a slot
// is given; without effects, frames pass unchanged) and the virtual-camera
// sink, renders the idle pictures and starts the keeper thread. Blocks for
// up to 6 s while the idle pictures render.
Result<std::shared_ptr<OutputPipeline>> start_output_pipeline(
    const OutputTarget& target, uint32_t width, uint32_t height, uint32_t fps,
    std::shared_ptr<PreviewSlot> preview, std::shared_ptr<LiveEffects> effects,
    std::shared_ptr<const LoopbackDeviceHooks> hooks = nullptr);

// Sends one frame (its reference is taken over) to the virtual camera and the
// output pipeline. Full or stopped pipelines drop it.
void push_output_frame(OutputPipeline& output, BufferPtr frame);

// Fed by the decoders' streaming threads (as their last frame sink) and the
// keeper thread; its locks are its own, each held only for one short operation.
struct OutputPipeline : KeptOutput, FrameSink {
    // Set by start_output_pipeline, then only read.
    ElementPtr pipeline;
    ElementPtr src;
    std::shared_ptr<LiveEffects> effects;
    std::shared_ptr<PreviewSlot> preview;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    std::shared_ptr<const LoopbackDeviceHooks> hooks;

    OutputPipeline() = default;
    OutputPipeline(const OutputPipeline&) = delete;
    OutputPipeline& operator=(const OutputPipeline&) = delete;
    ~OutputPipeline() override;

    // A real frame arrived at `when` (the idle picture waits 500 ms after it).
    void note_frame(std::chrono::steady_clock::time_point when);
    std::chrono::steady_clock::time_point last_frame() const;
    // The virtual camera switched off: frames go to the output pipeline only.
    void stop_virtual_camera();
    // Replaces the virtual-camera sink with a new one for `target`, or none;
    // on failure frames go to the output pipeline only.
    Status restart_virtual_camera(const std::optional<OutputTarget>& target);
    bool has_virtual_camera();

    // FrameSink: background and colour work in place, then the finished
    // frame out with a note of its arrival.
    void edit(std::span<uint8_t> yuy2) override;
    void take(GstBuffer* frame) override;

    // KeptOutput, for the keeper thread.
    bool idle_due(std::chrono::steady_clock::time_point now) override;
    void push_frame(BufferPtr frame) override;
    Camera camera() override;
    void timeout_picture_tried(const void* sink) override;

private:
    friend Result<std::shared_ptr<OutputPipeline>> start_output_pipeline(
        const OutputTarget&, uint32_t, uint32_t, uint32_t, std::shared_ptr<PreviewSlot>,
        std::shared_ptr<LiveEffects>, std::shared_ptr<const LoopbackDeviceHooks>);
    friend void push_output_frame(OutputPipeline& output, BufferPtr frame);

    std::mutex virtual_camera_mu_;
    std::unique_ptr<LoopbackSink> virtual_camera_;  // guarded by virtual_camera_mu_
    mutable std::mutex last_frame_mu_;
    std::chrono::steady_clock::time_point last_frame_;  // guarded by last_frame_mu_
    std::mutex processor_mu_;
    std::unique_ptr<FrameProcessor> processor_;  // guarded by processor_mu_
    // Set by start_output_pipeline; stopped first when the pipeline goes.
    std::unique_ptr<Keeper> keeper_;
};

// 640 × height × 640 / width, at least 2, rounded down to even.
uint32_t preview_height(uint32_t width, uint32_t height);

}  // namespace glimmerframe
