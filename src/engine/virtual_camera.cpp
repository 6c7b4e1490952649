#include "engine/virtual_camera.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/logging.h"
#include "base/stoppable_sleep.h"
#include "engine/engine_state.h"
#include "media/loopback.h"
#include "media/output_pipeline.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;

auto log() { return logging::get(kEngineLogTarget); }

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether one of the process's descriptors points at `device`.
bool holds_device(const fs::path& fd_dir, const fs::path& device) {
    std::error_code ec;
    fs::directory_iterator it(fd_dir, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::error_code link_ec;
        fs::path target = fs::read_symlink(it->path(), link_ec);
        if (!link_ec && target == device) return true;
    }
    return false;
}

std::optional<std::string> process_name(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "comm");
    if (!in) return std::nullopt;
    std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    const auto first = name.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::string();
    const auto last = name.find_last_not_of(" \t\r\n\f\v");
    return name.substr(first, last - first + 1);
}

// Names of the other processes holding the device, each once, in /proc order.
std::vector<std::string> camera_users(const std::string& device) {
    std::vector<std::string> names;
    std::error_code ec;
    const fs::path canonical = fs::canonical(device, ec);
    if (ec) return names;
    const std::string self = std::to_string(getpid());
    fs::directory_iterator it("/proc", ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string pid = it->path().filename().string();
        if (!all_digits(pid) || pid == self) continue;
        if (!holds_device(it->path() / "fd", canonical)) continue;
        auto name = process_name(it->path());
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
    }
    return names;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

}  // namespace

bool device_exists(const std::string& device) {
    struct stat st {};
    return ::stat(device.c_str(), &st) == 0;
}

std::string device_missing_text(const std::string& device) {
    return device + " does not exist; the virtual camera isn't loaded";
}

std::string camera_in_use_text(const std::string& programs) {
    return "Another program is sending its own video to the Glimmer Frame camera, so apps that pick it see that "
           "video instead of your phone. Programs using the camera: " +
           programs +
           ". Turn off the other program's virtual camera (for example in OBS) or close it; Glimmer Frame takes the "
           "camera back automatically.";
}

VirtualCameraStatus find_camera_users(const OutputTarget& failed, const Error& error) {
    std::vector<std::string> names;
    if (failed.kind == OutputTarget::Kind::V4l2) names = camera_users(failed.device);
    if (names.empty()) return {VirtualCameraStatus::NotLoaded{"could not start the virtual camera: " + error.to_string()}};
    const std::string programs = join(names);
    log()->warn("{} is held by {}: {}", failed.device, logging::escape_control(programs), error.to_string());
    return {VirtualCameraStatus::InUse{camera_in_use_text(programs)}};
}

namespace {

// One switch at a time, and none while the session manager replaces the
// pipeline: a switch never works on a pipeline that is on its way out, and
// a publication never misses a switch. Taken before EngineState.
std::mutex& switching() {
    static std::mutex mutex;
    return mutex;
}

// Starts or stops the pipeline's virtual camera and says what it is then.
VirtualCameraStatus switch_sink(OutputPipeline& pipeline, const std::string& device, bool on) {
    VirtualCameraStatus status;
    std::optional<OutputTarget> target;
    if (!on) {
        status.value = VirtualCameraStatus::Off{};
    } else if (!device_exists(device)) {
        status.value = VirtualCameraStatus::NotLoaded{device_missing_text(device)};
    } else {
        status.value = VirtualCameraStatus::Running{device};
        target = OutputTarget::v4l2(device);
    }
    std::optional<Error> failure;
    if (Status started = pipeline.restart_virtual_camera(target); !started.ok())
        failure = std::move(started).error();
    // The /proc scan runs with the sink lock released.
    if (failure) status = find_camera_users(*target, *failure);
    return status;
}

// `retry`: the watchdog's call, which must not undo a switch-off that came
// between its look and this call.
void switch_virtual_camera(SharedEngineState& state, OutputSlot& output, bool on, bool retry) {
    std::lock_guard one_at_a_time(switching());
    struct Work {
        Settings settings;
        std::shared_ptr<OutputPipeline> pipeline;
    };
    auto work = state.with([&](EngineState& s) -> std::optional<Work> {
        if (retry && (s.camera_off || !s.camera_status ||
                      !std::holds_alternative<VirtualCameraStatus::InUse>(s.camera_status->value)))
            return std::nullopt;
        if (!on && s.camera_off) return std::nullopt;
        if (on && s.camera_status && std::holds_alternative<VirtualCameraStatus::Running>(s.camera_status->value))
            return std::nullopt;
        s.camera_off = !on;
        // Order: EngineState, then OutputSlot.
        return Work{s.settings, output.get()};
    });
    if (!work || !work->pipeline) return;
    VirtualCameraStatus status = switch_sink(*work->pipeline, work->settings.device, on);
    state.with([&](EngineState& s) {
        // The status only ever describes the pipeline in the slot.
        if (output.get() == work->pipeline) s.camera_status = std::move(status);
    });
}

}  // namespace

void release_output(OutputSlot& output) {
    std::shared_ptr<OutputPipeline> old;
    {
        std::lock_guard no_switch(switching());
        old = output.exchange(nullptr);
    }
    // Dropped without the switching lock, which the camera button waits for:
    // the drop can wait a second for a model load or a picture's decode.
    old.reset();
}

void publish_output(SharedEngineState& state, OutputSlot& output, std::shared_ptr<OutputPipeline> pipeline,
                    bool built_off, VirtualCameraStatus status) {
    std::shared_ptr<OutputPipeline> replaced;  // declared first: dropped after the lock is released
    std::lock_guard no_switch(switching());
    // A switch made while the pipeline was built found no pipeline to act
    // on; camera_off cannot change while the switching lock is held.
    auto [off, device] = state.with([](EngineState& s) { return std::pair(s.camera_off, s.settings.device); });
    if (off != built_off) status = switch_sink(*pipeline, device, !off);
    replaced = output.exchange(std::move(pipeline));
    state.with([&](EngineState& s) { s.camera_status = std::move(status); });
}

void set_virtual_camera(SharedEngineState& state, OutputSlot& output, bool on) {
    switch_virtual_camera(state, output, on, false);
}

void camera_watchdog_check(SharedEngineState& state, OutputSlot& output) {
    const bool retry = state.with([](EngineState& s) {
        return s.camera_status && std::holds_alternative<VirtualCameraStatus::InUse>(s.camera_status->value) &&
               !s.camera_off;
    });
    if (retry) switch_virtual_camera(state, output, true, true);
}

void camera_watchdog(EngineHandle handle, std::chrono::steady_clock::duration period, std::stop_token stop) {
    while (!sleep_unless_stopped(stop, period)) camera_watchdog_check(*handle.state, *handle.output);
}

}  // namespace glimmerframe
