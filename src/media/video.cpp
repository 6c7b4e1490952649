/*
 * Turns encoded video packets into YUY2 frames through a GStreamer pipeline, and recovers when
 * decoding fails or falls behind. Packets enter at VideoPath, which hands them to the recorder, if
 * there is one, and then to DecoderSink, which drops them or pushes them into appsrc. Decoded
 * frames come back through a pad probe and an appsink callback to the shared FrameSinks. The two
 * sides meet in an atomic timestamp that tells the pushing side which packets are finished.
 * Recovery replaces the whole decoder, requests a key frame and drops packets until one arrives.
 */
#include "media/video.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/panic.h"

namespace glimmerframe {

namespace {

std::shared_ptr<spdlog::logger> video_log() { return logging::get("glimmerframe_receiver::video"); }
std::shared_ptr<spdlog::logger> session_log() { return logging::get("glimmerframe_receiver::session"); }

struct Codec {
    const char* name;
    const char* caps;
    const char* parser;
    const char* hw_decoder;
    const char* sw_decoder;
};

constexpr Codec kCodecs[] = {
    {"h264", "video/x-h264", "h264parse", "vah264dec", "avdec_h264"},
    {"hevc", "video/x-h265", "h265parse", "vah265dec", "avdec_h265"},
};

// Tells only that a plugin registers the element, not that it will work on this machine. The find
// returns a reference, which has to be given back.
bool factory_exists(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) return false;
    gst_object_unref(factory);
    return true;
}

const char* flow_name(GstFlowReturn flow) {
    switch (flow) {
        case GST_FLOW_NOT_LINKED: return "NotLinked";
        case GST_FLOW_FLUSHING: return "Flushing";
        case GST_FLOW_EOS: return "Eos";
        case GST_FLOW_NOT_NEGOTIATED: return "NotNegotiated";
        case GST_FLOW_ERROR: return "Error";
        case GST_FLOW_NOT_SUPPORTED: return "NotSupported";
        case GST_FLOW_CUSTOM_ERROR: return "CustomError";
        case GST_FLOW_CUSTOM_ERROR_1: return "CustomError1";
        case GST_FLOW_CUSTOM_ERROR_2: return "CustomError2";
        default: return gst_flow_get_name(flow);
    }
}

// GStreamer 1.22's videoflip ignores its deprecated "method" property when
// set from a launch description; "video-direction" takes the same values.
const char* video_direction(std::string_view method) {
    static constexpr std::pair<std::string_view, const char*> kDirections[] = {
        {"clockwise", "90r"},        {"rotate-180", "180"},           {"counterclockwise", "90l"},
        {"horizontal-flip", "horiz"}, {"vertical-flip", "vert"},       {"upper-left-diagonal", "ul-lr"},
        {"upper-right-diagonal", "ur-ll"},
    };
    for (auto [name, direction] : kDirections)
        if (name == method) return direction;
    return "identity";
}

// `data` is a heap-allocated shared_ptr that belongs to the callback registration, so the sinks
// outlive any late frame. The body runs under a guard because a C++ exception must not unwind
// through GStreamer's C frames.
GstFlowReturn on_decoded_sample(GstAppSink* sink, gpointer data) noexcept {
    return guard_c_callback("the decoder's appsink", [&] {
        return take_frame(sink, **static_cast<std::shared_ptr<FrameSinks>*>(data));
    });
}

GstPadProbeReturn on_decoded_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
    return guard_c_callback("the decoded-buffer probe", [&] {
        // The buffer that edit returns takes the place of the one in the probe, so the appsink
        // receives the edited frame even when it is a different buffer.
        if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info))
            GST_PAD_PROBE_INFO_DATA(info) = (*static_cast<std::shared_ptr<FrameSinks>*>(data))->edit(buffer);
        return GST_PAD_PROBE_OK;
    });
}

// GStreamer calls this when a probe or callback set is removed. Each registration has its own heap
// shared_ptr, so each is deleted separately.
void drop_sinks_ref(gpointer data) noexcept { delete static_cast<std::shared_ptr<FrameSinks>*>(data); }

GstPadProbeReturn on_decoder_output(GstPad*, GstPadProbeInfo* info, gpointer data) noexcept {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    auto& decoded = (*static_cast<std::shared_ptr<DecodedUpTo>*>(data))->pts_ns;
    const uint64_t pts = GST_BUFFER_PTS(buffer);
    uint64_t seen = decoded.load();
    // An atomic maximum: a failed exchange reloads `seen` and the test runs again, so the mark
    // never moves back. With 66 ms stored, a frame of 33 ms changes nothing and one of 100 ms
    // replaces it. kNone needs its own test because it means no frame yet, not a time.
    while ((seen == DecodedUpTo::kNone || seen < pts) && !decoded.compare_exchange_weak(seen, pts)) {
    }
    return GST_PAD_PROBE_OK;
}

void drop_decoded_ref(gpointer data) noexcept { delete static_cast<std::shared_ptr<DecodedUpTo>*>(data); }

}  // namespace

VideoDecoder::~VideoDecoder() { stop_pipeline(pipeline.get()); }

// The mirror is applied after the rotation, as a left-right flip of the turned picture. Turning by
// 180 and then flipping left-right equals one vertical flip, so a single videoflip covers both. A
// rotation other than 90, 180 or 270 counts as upright.
const char* flip_method(uint32_t rotation, bool mirror) {
    switch (rotation) {
        case 90: return mirror ? "upper-left-diagonal" : "clockwise";
        case 180: return mirror ? "vertical-flip" : "rotate-180";
        case 270: return mirror ? "upper-right-diagonal" : "counterclockwise";
        default: return mirror ? "horizontal-flip" : "none";
    }
}

std::string decoder_description(std::string_view parser, std::string_view decoder, std::string_view method) {
    // videoflip copies every frame even with nothing to turn; videoscale and
    // videoconvert pass frames through untouched when they have nothing to do.
    const std::string flip =
        method == "none" ? "" : fmt::format("videoflip video-direction={} ! ", video_direction(method));
    // With sync=false frames leave as soon as they are decoded instead of waiting for the clock,
    // and the appsink drops its oldest frame beyond two rather than stalling the decoder.
    // add-borders keeps the picture's proportions when it is scaled. The names src, decoder and
    // sink are looked up by build_decoder_pipeline and must stay the same here.
    return fmt::format(
        "appsrc name=src is-live=true format=time ! {} ! {} name=decoder ! videoconvert ! {}videoscale "
        "add-borders=true ! "
        "videoconvert ! appsink name=sink sync=false max-buffers=2 drop=true",
        parser, decoder, flip);
}

// About a quarter of a second of frames, but at least 8: 60 fps gives 15, 36 gives 9, and 35 or
// less gives 8.
uint64_t decoder_queue_limit(uint32_t fps) { return fps > 35 ? fps / 4 : 8; }

uint64_t presentation_time_ns(uint64_t first_ts_us, uint64_t ts_us) {
    // A timestamp before the first one would wrap to a huge unsigned difference, so it is held at
    // 0. Otherwise a first time of 1,000,000 us and a packet at 1,033,333 us give 33,333,000 ns.
    if (ts_us < first_ts_us) return 0;
    uint64_t delta = ts_us - first_ts_us;
    // Beyond about 213 days the nanoseconds no longer fit; hold at the last
    // valid time rather than wrap (GST_CLOCK_TIME_NONE is all ones).
    constexpr uint64_t kMax = (GST_CLOCK_TIME_NONE - 1) / 1000;
    return delta > kMax ? kMax * 1000 : delta * 1000;
}

Result<VideoDecoder> build_decoder_pipeline(const StreamFormat& format, std::shared_ptr<FrameSinks> sinks,
                                            bool hw_decode) {
    const Codec* codec = nullptr;
    for (const Codec& c : kCodecs)
        if (format.codec == c.name) codec = &c;
    if (!codec) return Error::message("unsupported codec: " + format.codec);
    if (!sinks) return Error::message("no frame sinks");

    const char* decoder = codec->sw_decoder;
    // A missing hardware decoder is only a warning; the software one chosen above stays in place.
    if (hw_decode) {
        if (factory_exists(codec->hw_decoder))
            decoder = codec->hw_decoder;
        else
            video_log()->warn("{} not available, falling back to {}", codec->hw_decoder, codec->sw_decoder);
    }

    // From here on an early return destroys `out`, whose destructor stops the pipeline.
    VideoDecoder out;
    GF_TRY(out.pipeline, parse_pipeline(decoder_description(codec->parser, decoder,
                                                            flip_method(format.rotation, format.mirror))));
    GF_TRY(out.src, find_appsrc(out.pipeline.get()));
    // The caps promise start-code separated data with one whole access unit per buffer, which is
    // how push_video_packet fills them.
    CapsPtr input_caps(
        gst_caps_from_string(fmt::format("{},stream-format=byte-stream,alignment=au", codec->caps).c_str()));
    if (!input_caps) return Error::message("bad input caps");
    gst_app_src_set_caps(GST_APP_SRC(out.src.get()), input_caps.get());

    ElementPtr sink(gst_bin_get_by_name(GST_BIN(out.pipeline.get()), "sink"));
    if (!sink || !GST_IS_APP_SINK(sink.get())) return Error::message("decoder pipeline has no appsink");
    // The output size comes from the sinks, not from the phone's format, so a rotated or resized
    // stream still yields frames of the same size.
    GF_TRY(CapsPtr caps, yuy2_caps(sinks->width(), sinks->height(), std::nullopt));
    gst_app_sink_set_caps(GST_APP_SINK(sink.get()), caps.get());
    // The sinks edit a frame as it reaches the appsink, while it is still
    // ours alone: inside the appsink's callback the appsink holds it too,
    // and writing it would copy all of it.
    GstPad* pad = gst_element_get_static_pad(sink.get(), "sink");
    if (!pad) return Error::message("decoder pipeline has no appsink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_decoded_buffer, new std::shared_ptr<FrameSinks>(sinks),
                      drop_sinks_ref);
    gst_object_unref(pad);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_decoded_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks,
                               new std::shared_ptr<FrameSinks>(std::move(sinks)), drop_sinks_ref);

    // What leaves the decoder tells which pushed packets it is done with.
    ElementPtr decoding(gst_bin_get_by_name(GST_BIN(out.pipeline.get()), "decoder"));
    GstPad* decoded_pad = decoding ? gst_element_get_static_pad(decoding.get(), "src") : nullptr;
    if (!decoded_pad) return Error::message("decoder pipeline has no decoder");
    // The probe shares `decoded` with the VideoDecoder through its own shared_ptr, so the mark
    // stays valid when the decoder object is moved into its handle.
    gst_pad_add_probe(decoded_pad, GST_PAD_PROBE_TYPE_BUFFER, on_decoder_output,
                      new std::shared_ptr<DecodedUpTo>(out.decoded), drop_decoded_ref);
    gst_object_unref(decoded_pad);

    out.bus.reset(gst_element_get_bus(out.pipeline.get()));
    if (!out.bus) return Error::message("pipeline has no bus");
    // Started only after the caps, probes, callbacks and bus are in place, so that no frame can
    // pass before they are ready.
    GF_TRY_VOID(start_pipeline(out.pipeline.get(), "starting decoder"));

    video_log()->info("decoding {} {}x{} @ {} fps with {}", format.codec, format.width, format.height,
                      format.fps, decoder);
    // Not every GStreamer release has this property on appsrc. Asking first avoids reading a
    // property that does not exist.
    out.has_level = g_object_class_find_property(G_OBJECT_GET_CLASS(out.src.get()),
                                                 "current-level-buffers") != nullptr;
    out.queue_limit = decoder_queue_limit(format.fps);
    return out;
}

Status push_video_packet(VideoDecoder& decoder, std::span<const uint8_t> access_unit, uint64_t ts_us,
                         bool key_frame) {
    uint64_t pts = 0;
    // The first packet defines time 0 of this decoder. A rebuilt decoder starts without a first
    // timestamp, so its timeline begins again at its own first packet.
    if (!decoder.first_ts)
        decoder.first_ts = ts_us;
    else
        pts = presentation_time_ns(*decoder.first_ts, ts_us);

    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, access_unit.size(), nullptr);
    if (!access_unit.empty()) gst_buffer_fill(buffer, 0, access_unit.data(), access_unit.size());
    GST_BUFFER_PTS(buffer) = pts;
    if (!key_frame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);

    // The push takes ownership of the buffer whatever it returns, so there is nothing to release
    // on failure.
    GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(decoder.src.get()), buffer);
    if (flow != GST_FLOW_OK) return Error::message(fmt::format("decoder rejected frame: {}", flow_name(flow)));
    // Recorded only after appsrc accepted the packet, so a refused one never counts as undecoded.
    decoder.pending.push_back({pts, access_unit.size()});
    decoder.pending_bytes += access_unit.size();
    // Decoding runs on other threads, so an error from an earlier packet may surface here although
    // this push went through.
    if (auto err = first_bus_error(decoder.bus.get())) return Error::message(*err);
    return {};
}

uint64_t queued_buffers(const VideoDecoder& decoder) {
    // Without the property the queue always looks empty; DecoderSink::push then relies on the
    // undecoded frames and bytes alone to notice a stall.
    if (!decoder.has_level) return 0;
    guint64 level = 0;
    g_object_get(decoder.src.get(), "current-level-buffers", &level, nullptr);
    return level;
}

Undecoded undecoded(VideoDecoder& decoder) {
    const uint64_t done = decoder.decoded->pts_ns.load();
    // Packets leave from the front once the newest decoded time has reached theirs. With packets
    // at 0, 33 and 66 ms pending and 33 ms decoded, the first two go and one remains.
    while (done != DecodedUpTo::kNone && !decoder.pending.empty() && decoder.pending.front().pts_ns <= done) {
        decoder.pending_bytes -= decoder.pending.front().bytes;
        decoder.pending.pop_front();
    }
    return {decoder.pending.size(), decoder.pending_bytes};
}

// ---- The session's video path ---------------------------------------------

DecoderFactory gst_decoder_factory(std::shared_ptr<OutputPipeline> output, bool hw_decode) {
    // The frame sinks are made once and shared by all decoders this factory builds, so a rebuilt
    // decoder feeds the same output.
    return [sinks = output_frame_sinks(std::move(output)), hw_decode](const StreamFormat& format)
               -> Result<std::unique_ptr<DecoderHandle>> {
        GF_TRY(VideoDecoder decoder, build_decoder_pipeline(format, sinks, hw_decode));
        return std::unique_ptr<DecoderHandle>(std::make_unique<GstDecoderHandle>(std::move(decoder)));
    };
}

VideoPath::VideoPath(DecoderFactory build_decoder, std::unique_ptr<PacketSink> recorder, StreamSession& session,
                     SteadyClock now)
    : session_(session), recorder_(std::move(recorder)), decoder_(std::move(build_decoder), session, std::move(now)) {
    // The recorder comes first, so it also gets packets that the decoder drops or fails on. The
    // list holds plain pointers into this object's members, so it must not outlive or be moved
    // away from them.
    if (recorder_) sinks_.push_back(recorder_.get());
    sinks_.push_back(&decoder_);
}

Status VideoPath::on_stream_format(const StreamFormat& format) {
    // The first sink that fails ends the loop, and the format is published only after every sink
    // has accepted it.
    for (PacketSink* sink : sinks_) GF_TRY_VOID(sink->open(format));
    session_.publish_format(format);
    return {};
}

Status VideoPath::on_video_packet(std::span<const uint8_t> payload) {
    if (payload.size() < kMinPayload) return {};
    bool key = payload[0] & 1;
    uint64_t ts = 0;
    // Bit 0 of the first byte marks a key frame, the next eight bytes are the timestamp in
    // microseconds, highest byte first, and the rest is the access unit. Ending in 0F 42 40 after
    // five zero bytes, the timestamp is 1,000,000.
    for (size_t i = 1; i < 9; ++i) ts = (ts << 8) | payload[i];
    std::span<const uint8_t> access_unit = payload.subspan(9);

    session_.count_video_bytes(access_unit.size());
    for (PacketSink* sink : sinks_) GF_TRY_VOID(sink->push(key, ts, access_unit));
    return {};
}

void VideoPath::close() {
    // Makes a second call harmless, so the sinks are closed once, the decoder before the recorder.
    if (closed_) return;
    closed_ = true;
    for (auto it = sinks_.rbegin(); it != sinks_.rend(); ++it) (*it)->close();
}

Status DecoderSink::open(const StreamFormat& format) {
    // The old decoder is released before the new one is built. If the build fails none is left,
    // and push ignores packets until a format opens successfully.
    decoder_.reset();
    format_ = format;
    GF_TRY(decoder_, build_(format));
    awaiting_key_frame_ = true;
    behind_since_.reset();
    return {};
}

Status DecoderSink::push(bool key, uint64_t ts, std::span<const uint8_t> access_unit) {
    if (!decoder_) return {};

    uint64_t level = decoder_->queued();
    uint64_t limit = decoder_->queue_limit();
    auto now = now_();
    const Undecoded stuck = decoder_->undecoded();
    // Looks past the appsrc queue: packets the decoder has swallowed without giving frames would
    // leave the queue short and go unnoticed by the level test below.
    if (stuck.bytes >= kMaxUndecodedBytes || stuck.frames >= max_undecoded_frames(limit))
        return skip_ahead(level, stuck);
    if (level <= limit) {
        behind_since_.reset();
    } else {
        if (!behind_since_) behind_since_ = now;
        // A short backlog is given time to drain, a large one is not. At 60 fps the limit is 15:
        // 16 to 119 queued buffers are tolerated for kPatience, 120 cause a skip at once, and
        // falling back to 15 restarts the wait.
        if (level >= 8 * limit || now - *behind_since_ >= kPatience) return skip_ahead(level);
    }

    // A fresh decoder cannot use delta frames without the key frame they build on, so they are
    // counted as dropped. This comes after the backlog tests, which therefore run for dropped
    // packets too.
    if (awaiting_key_frame_ && !key) {
        session_.count_dropped(1);
        return {};
    }
    session_.count_frames(1);
    Status pushed = decoder_->push(access_unit, ts, key);
    if (pushed) {
        awaiting_key_frame_ = false;
        return {};
    }
    // Set before resync so that the replacement decoder starts with a key frame.
    awaiting_key_frame_ = true;
    return resync(pushed.error());
}

Status DecoderSink::skip_ahead(uint64_t level, std::optional<Undecoded> stuck) {
    if (stuck) {
        session_log()->warn("the phone's video is not decoding ({} frames, {} MiB held); skipping ahead",
                            stuck->frames, stuck->bytes >> 20);
        // Undecoded packets may have left the queue already, so the larger number is taken: 3
        // queued and 40 undecoded count as 40.
        level = std::max(level, stuck->frames);
    } else {
        session_log()->warn(
            "this computer can't decode the video fast enough ({} frames behind); skipping ahead", level);
    }
    session_.skipped_ahead();
    // The extra one is the packet now being pushed, which is given up as well, even if it is a key
    // frame.
    session_.count_dropped(level + 1);
    // Destroying the decoder throws away its whole backlog, and its resources are free before the
    // next one is built.
    decoder_.reset();
    if (format_) {
        auto built = build_(*format_);
        if (!built.ok()) {
            // A session without a decoder would silently show nothing.
            session_log()->warn("could not rebuild the decoder: {}", built.error().to_string());
            return std::move(built).error();
        }
        decoder_ = std::move(built).value();
    }
    GF_TRY_VOID(session_.request_key_frame());
    awaiting_key_frame_ = true;
    behind_since_.reset();
    return {};
}

Status DecoderSink::resync(const Error& error) {
    session_log()->warn("decode error: {}; resyncing", error.to_string());
    std::unique_ptr<DecoderHandle> fresh;
    if (format_) {
        // The new decoder is built while the old one still exists.
        auto built = build_(*format_);
        if (!built.ok()) {
            session_log()->warn("could not rebuild the decoder: {}", built.error().to_string());
            // A failed rebuild leaves no decoder, and the returned error ends the session.
            decoder_.reset();
            return std::move(built).error();
        }
        fresh = std::move(built).value();
    }
    // The assignment destroys the failed decoder only now that its successor is ready.
    decoder_ = std::move(fresh);
    GF_TRY_VOID(session_.request_key_frame());
    behind_since_.reset();
    return {};
}

}  // namespace glimmerframe
