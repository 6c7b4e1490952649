/*
 * Builds the engine's shared records and launches its threads. engine_start makes the microphone
 * and the identity first, keeping the error text in the same variant when one fails, then has
 * assemble_engine_handle join them with fresh state in one handle. The threads start last, with
 * copies of a finished handle. The copies point to the same records, so a change to the state is
 * seen through all of them, while the handle's own fields are copied.
 */
#include "engine/engine.h"

#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/panic.h"
#include "engine/camera_sender.h"
#include "engine/discovery_thread.h"
#include "engine/engine_state.h"
#include "engine/session_manager.h"
#include "engine/virtual_camera.h"
#include "link/identity.h"
#include "link/session_status.h"
#include "media/audio/pipe_source.h"
#include "media/recorder_pipeline.h"
#include "media/effects.h"
#include "media/preview_slot.h"

namespace glimmerframe {
namespace {

auto log() { return logging::get(kEngineLogTarget); }

}  // namespace

std::shared_ptr<PipeSource> handle_microphone(const EngineHandle& handle) {
    // get_if gives null when the variant holds the error text, so a caller has just one pointer to
    // test.
    if (auto* mic = std::get_if<std::shared_ptr<PipeSource>>(&handle.microphone)) return *mic;
    return nullptr;
}

std::shared_ptr<const Identity> handle_identity(const EngineHandle& handle) {
    if (auto* id = std::get_if<std::shared_ptr<const Identity>>(&handle.identity)) return *id;
    return nullptr;
}

std::string identity_error_text(const Error& error) {
    return "Glimmer Frame couldn't set up this computer's encryption key: " + error.to_string();
}

EngineHandle assemble_engine_handle(Settings settings, MicrophoneField microphone, IdentityField identity) {
    EngineHandle h;
    // The effects and the target are read from the settings before these are moved into the state;
    // after the move their contents can no longer be relied on.
    auto effects = make_live_effects(settings.effects);
    EngineState state;
    state.target = settings.auto_connect ? Target::search() : Target::disconnected();
    state.settings = std::move(settings);
    h.state = std::make_shared<SharedEngineState>(std::move(state));
    h.link = std::make_shared<LinkSlot>();
    h.preview = std::make_shared<PreviewSlot>();
    h.effects = std::move(effects);
    h.recorder = std::make_shared<Recorder>();
    h.output = std::make_shared<OutputSlot>();
    h.microphone = std::move(microphone);
    h.identity = std::move(identity);
    h.requests = std::make_shared<CameraRequestSender>();
    return h;
}

EngineThreads engine_threads() {
    return {discovery_thread, session_manager, [](EngineHandle h) { camera_watchdog(std::move(h)); }};
}

EngineHandle engine_start(Settings settings, const EngineThreads& threads) {
    // The microphone is made at every start, whatever mic_auto says: the
    // window may ask for the phone's sound later.
    MicrophoneField microphone;
    auto mic = create_virtual_microphone();
    // The gain needs no stronger memory order for the engine's threads: they start later, and
    // starting a thread makes earlier writes visible to it.
    if (mic.ok()) {
        (*mic)->gain.store(microphone_gain(settings.mic_gain_db), std::memory_order_relaxed);
        microphone = *mic;
    } else {
        std::string text = mic.error().to_string();
        log()->warn("no virtual microphone: {}", text);
        microphone = text;
    }

    IdentityField identity;
    auto id = load_identity();
    if (id.ok()) {
        identity = *id;
    } else {
        log()->warn("no pairing identity: {}", id.error().to_string());
        identity = identity_error_text(id.error());
    }

    EngineHandle handle = assemble_engine_handle(std::move(settings), std::move(microphone), std::move(identity));
    // The threads hold their own copies and never end: nothing stops the engine.
    for (const auto* body : {&threads.discovery, &threads.session_manager, &threads.watchdog}) {
        if (!*body) continue;
        // The body is copied as well as the handle: threads may be the temporary from the default
        // argument, which is gone after the call while the detached thread runs on.
        spawn_engine_thread([body = *body, copy = handle] { body(copy); });
    }
    return handle;
}

void spawn_engine_thread(std::function<void()> body) {
    try {
        // The engine's loops run for the life of the process.
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        panic(std::string("failed to spawn thread: ") + e.what());
    }
}

}  // namespace glimmerframe
