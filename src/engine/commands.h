// The operations by which the window, the tray and the engine's own threads
// change what the engine does. None waits for the network: requests for the
// phone go to the session's ordered sender, and a change of connection
// stores a new Target and ends the live session for the session manager to
// act on.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/engine.h"
#include "records/effects.h"
#include "records/settings.h"
#include "records/wire.h"

namespace glimmerframe {

// Stores the target, clears last_error and ends the live session.
void post_engine_command(SharedEngineState& state, LinkSlot& link, Target target);

// Shuts the live session's link down; its blocked read returns and the
// session cleans up. A session still connecting, in its handshake or in its
// pairing is called off and never goes live. Nothing without a session.
void end_current_session(LinkSlot& link);

// post_engine_command with Phone and the name.
void connect_to_phone(SharedEngineState& state, LinkSlot& link, const std::string& name);

// Queue a request for the live session; without one it is dropped silently.
void send_camera_settings(const EngineHandle& handle, CameraRequest request);
void ask_for_key_frame(const EngineHandle& handle);

// Applies the effects at once and stores their sanitised form in the
// settings; with `save`, writes settings.json. A failed save is logged and
// returned (settings.json stays as it was).
Status set_effects(SharedEngineState& state, LiveEffects& effects, Effects value, bool save);

// Saves and applies a whole new settings record: effects, microphone gain,
// and, when the size, frame rate, hw_decode or device changed, an output
// restart with the end of the live session. A failed save is logged and
// returned; the rest is applied all the same.
Status apply_settings(const EngineHandle& handle, Settings settings);

// Records the phone last used and saves when that changed; a failed save is
// only logged.
void remember_last_phone(SharedEngineState& state, const std::string& name, const std::optional<std::string>& id);

// A copy of the settings in force.
Settings current_settings(const SharedEngineState& state);

// The identifier of the phone called `name` in the engine's list as it is
// now; none when it is not there or has none.
std::optional<std::string> found_phone_id(const SharedEngineState& state, const std::string& name);

// The name of the scene in `slot`; none for an empty slot or one past the end.
std::optional<std::string> scene_name(const SharedEngineState& state, std::size_t slot);

// Applies `change` to the scene in `slot` (none past the end) and saves the
// settings; a failed save is logged and returned.
Status edit_scene(SharedEngineState& state, std::size_t slot, const std::function<void(SceneSlot&)>& change);

// Stores Search when the target is Disconnected, leaving any live session
// alone (turning auto-connect on must not cut the phone off).
void search_if_disconnected(SharedEngineState& state);

// Drops the pending pairing; a pending code question is answered "no".
void cancel_pairing(SharedEngineState& state);

// "The codes match": answers yes while the pairing is still a code question;
// nothing once it was cancelled or replaced.
void accept_pairing_code(SharedEngineState& state);

// settings.json in the configuration folder, with the failure logged as a
// warning ("could not save the settings: ..."); the error is of kind
// SettingsNotSaved.
Status save_engine_settings(const Settings& settings);

}  // namespace glimmerframe
