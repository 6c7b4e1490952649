// The receiver engine: the long-lived object behind the desktop application.
// engine_start builds the shared records, the virtual microphone and the
// pairing identity, and starts the engine's threads; the window, the tray and
// the engine's threads each keep a copy of the handle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/error.h"
#include "link/socket_address.h"
#include "records/settings.h"

namespace glimmerframe {

// The parts a handle shares; each has its own header.
class CameraRequestSender;
class LinkSlot;
class LiveEffects;
class Recorder;
class SharedEngineState;  // engine/engine_state.h, for the engine's own files
struct Identity;
struct OutputPipeline;
struct PipeSource;
struct PreviewSlot;

inline constexpr const char* kEngineLogTarget = "glimmerframe_receiver::engine";

// What the session manager is to do next.
struct Target {
    struct Address {
        SocketAddress address;
        friend bool operator==(const Address&, const Address&) = default;
    };
    struct Disconnected {
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    struct Search {
        friend bool operator==(const Search&, const Search&) = default;
    };
    struct Phone {
        std::string name;
        friend bool operator==(const Phone&, const Phone&) = default;
    };
    std::variant<Address, Disconnected, Search, Phone> value = Disconnected{};

    static Target address(SocketAddress a) { return {Address{a}}; }
    static Target disconnected() { return {Disconnected{}}; }
    static Target search() { return {Search{}}; }
    static Target phone(std::string name) { return {Phone{std::move(name)}}; }
    friend bool operator==(const Target&, const Target&) = default;
};

// The state of the virtual camera. Starting is never stored: the status
// snapshot reports it while the engine has no status yet.
struct VirtualCameraStatus {
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Running {
        std::string device;
        friend bool operator==(const Running&, const Running&) = default;
    };
    struct NotLoaded {
        std::string reason;
        friend bool operator==(const NotLoaded&, const NotLoaded&) = default;
    };
    struct InUse {
        std::string text;
        friend bool operator==(const InUse&, const InUse&) = default;
    };
    struct Off {
        friend bool operator==(const Off&, const Off&) = default;
    };
    std::variant<Starting, Running, NotLoaded, InUse, Off> value = Starting{};
    friend bool operator==(const VirtualCameraStatus&, const VirtualCameraStatus&) = default;
};

// The running output pipeline, if any. Users take one more holder and act on
// the pipeline after unlocking.
class OutputSlot {
public:
    std::shared_ptr<OutputPipeline> get() const {
        std::lock_guard lock(mutex_);
        return pipeline_;
    }
    // Dropping a pipeline can take a second (its frame processor joins its
    // threads): the replaced one is handed back to go outside the lock.
    std::shared_ptr<OutputPipeline> exchange(std::shared_ptr<OutputPipeline> pipeline) {
        std::lock_guard lock(mutex_);
        pipeline_.swap(pipeline);
        return pipeline;
    }
    void set(std::shared_ptr<OutputPipeline> pipeline) { exchange(std::move(pipeline)); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<OutputPipeline> pipeline_;
};

// Either the shared value or the text that says why there is none.
using MicrophoneField = std::variant<std::shared_ptr<PipeSource>, std::string>;
using IdentityField = std::variant<std::shared_ptr<const Identity>, std::string>;

// A plain record of shared references, copied freely.
struct EngineHandle {
    std::shared_ptr<SharedEngineState> state;
    std::shared_ptr<LinkSlot> link;
    std::shared_ptr<PreviewSlot> preview;
    std::shared_ptr<LiveEffects> effects;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<OutputSlot> output;
    MicrophoneField microphone;
    IdentityField identity;
    // Writes camera and key-frame requests to the live phone in the order made.
    std::shared_ptr<CameraRequestSender> requests;
};

// The microphone or identity, when there is one (else null).
std::shared_ptr<PipeSource> handle_microphone(const EngineHandle& handle);
std::shared_ptr<const Identity> handle_identity(const EngineHandle& handle);

// The engine's three threads. Each body gets its own handle copy and never
// returns; an empty body is not started (tests run the engine without them).
struct EngineThreads {
    std::function<void(EngineHandle)> discovery;
    std::function<void(EngineHandle)> session_manager;
    std::function<void(EngineHandle)> watchdog;
};

// "Glimmer Frame couldn't set up this computer's encryption key: {}".
std::string identity_error_text(const Error& error);

// The records of a fresh engine around a given microphone and identity, with
// the target from auto_connect. No thread is started.
EngineHandle assemble_engine_handle(Settings settings, MicrophoneField microphone, IdentityField identity);

// The real bodies: discovery, session manager, camera watchdog.
EngineThreads engine_threads();

// Live effects, virtual microphone, identity, the shared records, then the
// threads. Cannot fail: a missing microphone or identity is recorded as its
// text and the engine runs without it. Called once per process.
EngineHandle engine_start(Settings settings, const EngineThreads& threads = engine_threads());

// Starts a detached thread that lives as long as the process; failing to
// start one is fatal.
void spawn_engine_thread(std::function<void()> body);

}  // namespace glimmerframe
