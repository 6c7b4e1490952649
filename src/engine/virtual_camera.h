// The virtual camera: switching it off and on without touching the preview,
// naming the programs that hold the loopback device, and taking the device
// back once they let it go.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "engine/engine.h"

namespace glimmerframe {

struct OutputTarget;

inline constexpr std::chrono::seconds kCameraWatchdogPeriod{3};

// Whether the device path can be looked at (a file-status query works).
bool device_exists(const std::string& device);

// "{} does not exist; the virtual camera isn't loaded"
std::string device_missing_text(const std::string& device);

// The InUse text naming the programs that hold the device.
std::string camera_in_use_text(const std::string& programs);

// Switches the virtual camera of the running output off or on and stores
// the new status. Without an output only camera_off changes; the session
// manager applies it at the next build.
void set_virtual_camera(SharedEngineState& state, OutputSlot& output, bool on);

// The session manager's side of a rebuild. release_output empties the slot
// once no switch is using the old pipeline and returns when that pipeline is
// gone (the device is then free); switches do not wait for the drop;
// publish_output stores the new pipeline with its status, first applying
// the camera_off in force when it differs from the `built_off` the pipeline
// was built with.
void release_output(OutputSlot& output);
void publish_output(SharedEngineState& state, OutputSlot& output, std::shared_ptr<OutputPipeline> pipeline,
                    bool built_off, VirtualCameraStatus status);

// The status for a virtual camera that failed to start: InUse naming the
// other programs that hold the device (this process never counts), else
// NotLoaded with the start error.
VirtualCameraStatus find_camera_users(const OutputTarget& failed, const Error& error);

// One look of the watchdog: while another program holds the device and the
// user has not switched the camera off, try to open it again.
void camera_watchdog_check(SharedEngineState& state, OutputSlot& output);

// The thread body: a look every `period` until `stop` is asked for. The
// engine's own watchdog gets a token that never stops, so it runs for ever.
void camera_watchdog(EngineHandle handle, std::chrono::steady_clock::duration period = kCameraWatchdogPeriod,
                     std::stop_token stop = {});

}  // namespace glimmerframe
