// The keeper of an output pipeline: a thread that pushes the idle picture
// while no real frame comes, leaves the "Camera is off" picture in the
// loopback device once it took on the output size, and logs the errors of
// the output's pipelines. Its output pipeline owns it and stops it first
// thing when released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "media/gst.h"
#include "media/loopback.h"

namespace glimmerframe {

inline constexpr const char* kIdleText = "Glimmer Frame\nOpen the app on your phone";
inline constexpr const char* kCameraOffText = "Glimmer Frame\nCamera is off";

// Font size of the idle pictures in pixels: height / 16 above 207, else 12.
uint32_t idle_font_px(uint32_t height);
// One YUY2 picture of the text centred on black; waits at most 3 s.
Result<BufferPtr> render_idle_screen(uint32_t width, uint32_t height, const std::string& text);

// What the keeper needs of the output pipeline it keeps; the output
// pipeline implements it.
class KeptOutput {
public:
    // The virtual camera as the keeper sees it in one round.
    struct Camera {
        const void* sink = nullptr;  // which sink, to tell a later one apart; null when none
        BusPtr bus;                  // the sink pipeline's bus
        // The device path while its timeout picture was not tried yet.
        std::optional<std::string> device;
    };

    virtual ~KeptOutput() = default;
    // No frame came for 500 ms.
    virtual bool idle_due(std::chrono::steady_clock::time_point now) = 0;
    // Sends a frame on as push_output_frame does.
    virtual void push_frame(BufferPtr frame) = 0;
    virtual Camera camera() = 0;
    // The timeout picture of `sink` was tried (whatever the outcome); a sink
    // started meanwhile keeps its own attempt.
    virtual void timeout_picture_tried(const void* sink) = 0;
};

// What the keeper works with; its output's format and device hooks.
struct KeeperSetup {
    std::shared_ptr<const LoopbackDeviceHooks> hooks;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    BusPtr bus;  // the output pipeline's bus
};

// The keeper thread. Renders the idle pictures (black when rendering fails)
// and starts the thread; destroying it stops the thread and joins it, so
// `output` must outlive it.
class Keeper {
public:
    Keeper(KeptOutput& output, KeeperSetup setup);
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    ~Keeper() = default;  // the jthread asks to stop and joins

private:
    std::jthread thread_;
};

}  // namespace glimmerframe
