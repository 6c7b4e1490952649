/*
 * Passes finished frames to the virtual camera and to an output pipeline with an optional preview.
 * Decoder threads call edit to change pixels in place and take to send the frame on, while the
 * keeper thread sends idle pictures through push_frame; both ways end in push_output_frame.
 * Separate mutexes guard the camera sink, the last-frame time and the frame processor, so
 * background work on one frame does not hold up a camera switch. Start-up creates the keeper last
 * and the destructor removes it first, because its thread calls back into this object.
 */
#include "media/output_pipeline.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.h"

namespace glimmerframe {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

GstFlowReturn store_preview_frame(GstAppSink* sink, PreviewSlot& slot) {
    SamplePtr sample(gst_app_sink_pull_sample(sink));
    // A null sample means the sink has ended or stopped. The later checks return OK instead, so
    // one unusable sample is skipped and the preview goes on.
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
    // Copied because the mapped pointer is valid only until the unmap.
    std::vector<uint8_t> bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    slot.store_preview(std::move(bytes), static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    return GST_FLOW_OK;
}

// ---- Output pipeline ------------------------------------------------------

uint32_t preview_height(uint32_t width, uint32_t height) {
    // 1280x720 gives 720 * 640 / 1280 = 360. The product is formed in 64 bits so a large height
    // cannot wrap, and a zero width counts as 1.
    uint64_t h = uint64_t(height) * 640 / (width == 0 ? 1 : width);
    if (h < 3) h = 2;
    h = std::min<uint64_t>(h, UINT32_MAX);
    // Clearing the lowest bit rounds down to even: 361 becomes 360. The lower bound above keeps
    // the result from reaching 0.
    return static_cast<uint32_t>(h & ~uint64_t(1));
}

// Resetting the keeper joins its thread, so this can wait for a timeout-picture attempt that is
// still running.
OutputPipeline::~OutputPipeline() {
    // The keeper uses this object; it goes before anything else does.
    keeper_.reset();
    stop_pipeline(pipeline.get());
    stop_virtual_camera();
    // Tells the background threads to stop.
    std::lock_guard lock(processor_mu_);
    processor_.reset();
}

void OutputPipeline::note_frame(Clock::time_point when) {
    std::lock_guard lock(last_frame_mu_);
    last_frame_ = when;
}

Clock::time_point OutputPipeline::last_frame() const {
    std::lock_guard lock(last_frame_mu_);
    return last_frame_;
}

void OutputPipeline::edit(std::span<uint8_t> yuy2) {
    // Holding the tables by shared pointer keeps one set for the whole frame, even if the effects
    // change meanwhile. Without effects the frame stays as it is.
    std::shared_ptr<const EffectTables> tables = effects ? current_tables(*effects) : nullptr;
    if (!tables) return;
    if (!tables->background.is_off()) {
        std::lock_guard lock(processor_mu_);
        if (processor_) process_background(*processor_, yuy2, tables->background);
    }
    // Runs after the background step, so the colour change covers a replaced background as well.
    if (!tables->identity) apply_effect_tables(*tables, yuy2);
}

// The added reference makes the buffer shared, so make_writable returns a new buffer object and
// the decoder's own stamps stay intact. With the stamps cleared, each do-timestamp source sets its
// own.
void OutputPipeline::take(GstBuffer* decoded) {
    // Our own buffer object for the new stamps; the pixels stay shared.
    BufferPtr frame(gst_buffer_make_writable(gst_buffer_ref(decoded)));
    GST_BUFFER_PTS(frame.get()) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(frame.get()) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(frame.get()) = GST_CLOCK_TIME_NONE;
    // Noted before the push, so the keeper does not see an idle gap while this frame is still on
    // its way.
    note_frame(Clock::now());
    push_output_frame(*this, std::move(frame));
}

void OutputPipeline::stop_virtual_camera() {
    std::lock_guard lock(virtual_camera_mu_);
    virtual_camera_.reset();
}

Status OutputPipeline::restart_virtual_camera(const std::optional<OutputTarget>& target) {
    std::lock_guard lock(virtual_camera_mu_);
    // The old sink goes first, so the device is released before the new sink opens it. The lock is
    // held throughout, so pushes wait until the switch is over; if starting fails, no camera is
    // left.
    virtual_camera_.reset();
    if (!target) return {};
    GF_TRY(virtual_camera_, start_loopback_sink(*target, width, height, fps, hooks));
    return {};
}

bool OutputPipeline::has_virtual_camera() {
    std::lock_guard lock(virtual_camera_mu_);
    return virtual_camera_ != nullptr;
}

bool OutputPipeline::idle_due(Clock::time_point now) {
    std::lock_guard lock(last_frame_mu_);
    // Exactly 500 ms is due, 499 ms is not. A frame noted after the caller read its clock makes
    // now the earlier time, which counts as not due.
    return now >= last_frame_ && now - last_frame_ >= 500ms;
}

// Leaves last_frame_ alone; noting idle pictures as frames would hold back the next one for 500
// ms.
void OutputPipeline::push_frame(BufferPtr frame) { push_output_frame(*this, std::move(frame)); }

KeptOutput::Camera OutputPipeline::camera() {
    Camera out;
    std::lock_guard lock(virtual_camera_mu_);
    if (LoopbackSink* sink = virtual_camera_.get()) {
        out.sink = sink;
        out.bus.reset(gst_element_get_bus(sink->pipeline.get()));
        // device_mu is taken inside virtual_camera_mu_, here and in timeout_picture_tried; keep
        // that order to avoid a deadlock.
        std::lock_guard dlock(sink->device_mu);
        out.device = sink->device;
    }
    return out;
}

void OutputPipeline::timeout_picture_tried(const void* sink) {
    std::lock_guard lock(virtual_camera_mu_);
    // The pointer passed in is only compared, never followed, as that sink may have been destroyed
    // since the snapshot.
    if (virtual_camera_ && virtual_camera_.get() == sink) {
        std::lock_guard dlock(virtual_camera_->device_mu);
        virtual_camera_->device.reset();
    }
}

void push_output_frame(OutputPipeline& output, BufferPtr frame) {
    {
        // Keeps the sink from being replaced during the push. The camera gets an extra reference
        // because each push consumes one; the output pipeline then takes the original.
        std::lock_guard lock(output.virtual_camera_mu_);
        if (output.virtual_camera_)
            gst_app_src_push_buffer(GST_APP_SRC(output.virtual_camera_->src.get()),
                                    gst_buffer_ref(frame.get()));
    }
    gst_app_src_push_buffer(GST_APP_SRC(output.src.get()), frame.release());
}

namespace {

GstFlowReturn on_preview_sample(GstAppSink* sink, gpointer data) noexcept {
    return guard_c_callback("the preview appsink", [&] {
        return store_preview_frame(sink, **static_cast<std::shared_ptr<PreviewSlot>*>(data));
    });
}

// GStreamer calls this when the callbacks are dropped. The heap-held shared pointer keeps the slot
// alive until then.
void drop_preview_slot_ref(gpointer data) noexcept { delete static_cast<std::shared_ptr<PreviewSlot>*>(data); }

}  // namespace

Result<std::shared_ptr<OutputPipeline>> start_output_pipeline(
    const OutputTarget& target, uint32_t width, uint32_t height, uint32_t fps,
    std::shared_ptr<PreviewSlot> preview, std::shared_ptr<LiveEffects> effects,
    std::shared_ptr<const LoopbackDeviceHooks> hooks) {
    if (!hooks) hooks = default_loopback_device_hooks();
    uint32_t h = preview_height(width, height);

    // The fakesink branch is always there, so the tee has a consumer even without a preview.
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
    keep_newest_frames(src.get());
    GF_TRY(CapsPtr caps, yuy2_caps(width, height, fps));
    gst_app_src_set_caps(GST_APP_SRC(src.get()), caps.get());
    GF_TRY_VOID(start_pipeline(pipeline.get(), "starting output pipeline"));

    // The output pipeline is already running here, so a failed camera has to stop it before the
    // error is returned.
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
    out->virtual_camera_ = std::move(sink).value();
    // Set back by the full idle time, so the keeper's first round already finds an idle picture
    // due.
    out->last_frame_ = now - 500ms;
    out->preview = std::move(preview);
    out->width = width;
    out->height = height;
    out->fps = fps;
    out->hooks = hooks;
    out->processor_ = new_frame_processor(width, height);

    // Comes after all other fields, since the thread may call into the object at once. It gets a
    // plain reference, not a shared pointer, so it does not keep its owner alive.
    out->keeper_ = std::make_unique<Keeper>(
        *out, KeeperSetup{hooks, width, height, fps, BusPtr(gst_element_get_bus(out->pipeline.get()))});
    return out;
}

}  // namespace glimmerframe
