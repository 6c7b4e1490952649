/*
 * Changes the shared engine state through state.with callbacks and then acts on the result.
 * Functions that alter settings copy them inside the callback and write the file after it returns,
 * which keeps disk work out of the state's lock. A change of connection stores its target and then
 * ends the session, while requests for the phone are passed to the sender together with the
 * session that is current at that moment.
 */
#include "engine/commands.h"

#include "base/logging.h"
#include "engine/camera_sender.h"
#include "engine/engine_state.h"
#include "link/session_status.h"
#include "media/audio/pipe_source.h"
#include "media/effects.h"
#include "records/folders.h"

namespace glimmerframe {
namespace {

auto log() { return logging::get(kEngineLogTarget); }

void queue_request(const EngineHandle& handle, OutgoingRequest request) {
    auto session = handle.link->get();
    if (!session) return;
    handle.requests->send(session, std::move(request));
}

}  // namespace

void post_engine_command(SharedEngineState& state, LinkSlot& link, Target target) {
    state.with([&](EngineState& s) {
        s.target = std::move(target);
        s.last_error.reset();
    });
    // Comes after the target is stored, so whoever reacts to the session's end already finds the
    // new target.
    end_current_session(link);
}

void end_current_session(LinkSlot& link) { link.end_current(); }

void connect_to_phone(SharedEngineState& state, LinkSlot& link, const std::string& name) {
    post_engine_command(state, link, Target::phone(name));
}

void send_camera_settings(const EngineHandle& handle, CameraRequest request) {
    queue_request(handle, std::move(request));
}

void ask_for_key_frame(const EngineHandle& handle) { queue_request(handle, KeyFrameRequest{}); }

Status save_engine_settings(const Settings& settings) {
    auto dir = config_dir();
    Status saved = dir ? save_settings_to(*dir, settings)
                       : Status(Error::message("there is no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)"));
    if (!saved.ok()) {
        // A missing folder and a failed write both pass through here, so callers see one error
        // kind with the cause kept in the text.
        saved = std::move(saved).error().context("could not save the settings").with_kind(ErrorKind::SettingsNotSaved);
        log()->warn("{}", saved.error().to_string());
    }
    return saved;
}

Status set_effects(SharedEngineState& state, LiveEffects& effects, Effects value, bool save) {
    set_live_effects(effects, std::move(value));
    Settings copy = state.with([&](EngineState& s) {
        // Read back from the live effects because value was moved away above and may differ from
        // what was put in force.
        s.settings.effects = current_effects(effects);
        return s.settings;
    });
    if (!save) return {};
    return save_engine_settings(copy);
}

Status apply_settings(const EngineHandle& handle, Settings settings) {
    // The save, the effects and the gain all read settings, so they must come before the callback
    // below moves it into the state.
    Status saved = save_engine_settings(settings);
    set_live_effects(*handle.effects, settings.effects);
    if (auto mic = handle_microphone(handle)) mic->gain.store(microphone_gain(settings.mic_gain_db), std::memory_order_relaxed);
    bool rebuild = handle.state->with([&](EngineState& s) {
        // A reference, not a copy: the comparison has to be finished before the assignment
        // overwrites what it refers to.
        const Settings& old = s.settings;
        bool changed = old.width != settings.width || old.height != settings.height || old.fps != settings.fps ||
                       old.hw_decode != settings.hw_decode || old.device != settings.device;
        s.settings = std::move(settings);
        // Set but not cleared here, so a later call with an unchanged format keeps a restart that
        // is still pending.
        if (changed) s.restart_output = true;
        return changed;
    });
    if (rebuild) end_current_session(*handle.link);
    return saved;
}

void remember_last_phone(SharedEngineState& state, const std::string& name, const std::optional<std::string>& id) {
    auto copy = state.with([&](EngineState& s) -> std::optional<Settings> {
        // The file is left alone when both values match; the same name with a new identifier still
        // counts as a change.
        if (s.settings.last_phone == name && s.settings.last_phone_id == id) return std::nullopt;
        s.settings.last_phone = name;
        s.settings.last_phone_id = id;
        return s.settings;
    });
    if (copy) (void)save_engine_settings(*copy);
}

Settings current_settings(const SharedEngineState& state) {
    return state.with([](const EngineState& s) { return s.settings; });
}

std::optional<std::string> found_phone_id(const SharedEngineState& state, const std::string& name) {
    return state.with([&](const EngineState& s) -> std::optional<std::string> {
        // The first phone with the name decides, even if its identifier is empty.
        for (const auto& p : s.phones)
            if (p.name == name) return p.id;
        return std::nullopt;
    });
}

std::optional<std::string> scene_name(const SharedEngineState& state, std::size_t slot) {
    return state.with([&](const EngineState& s) -> std::optional<std::string> {
        if (slot < s.settings.scenes.size() && s.settings.scenes[slot]) return s.settings.scenes[slot]->name;
        return std::nullopt;
    });
}

Status edit_scene(SharedEngineState& state, std::size_t slot, const std::function<void(SceneSlot&)>& change) {
    Settings copy = state.with([&](EngineState& s) {
        // A slot past the end changes nothing, but the settings are still saved and that result is
        // returned.
        if (slot < s.settings.scenes.size()) change(s.settings.scenes[slot]);
        return s.settings;
    });
    return save_engine_settings(copy);
}

void search_if_disconnected(SharedEngineState& state) {
    state.with([](EngineState& s) {
        // A target that was not set yet counts as disconnected; one that names a phone is kept.
        if (!s.target || std::holds_alternative<Target::Disconnected>(s.target->value)) s.target = Target::search();
    });
}

void cancel_pairing(SharedEngineState& state) {
    // Taking the pairing out in one step means a later accept_pairing_code finds no code to
    // confirm. The answer is then given outside the engine's lock.
    PairingState taken = state.with([](EngineState& s) { return std::exchange(s.pairing, PairingState{}); });
    if (auto* code = std::get_if<PairingState::Code>(&taken.value))
        if (code->prompt) answer_pairing(*code->prompt, false);
}

// Answering inside the callback keeps cancel_pairing from removing the code between the check and
// the answer.
void accept_pairing_code(SharedEngineState& state) {
    // The engine's lock first, then the prompt's, inside answer_pairing.
    state.with([](EngineState& s) {
        if (auto* code = std::get_if<PairingState::Code>(&s.pairing.value); code && code->prompt)
            answer_pairing(*code->prompt, true);
    });
}

}  // namespace glimmerframe
