// The session manager: the engine thread that turns the user's wishes into
// connections. Each pass (re)builds the output when needed, chooses what to
// dial, runs one session to its end and turns the outcome into a message and
// a new target. EngineState is its mailbox, read once per pass.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"
#include "engine/engine_state.h"
#include "engine/session_media.h"
#include "link/session_context.h"
#include "media/loopback.h"

namespace glimmerframe {

// What a pass works from, copied under the state lock at its start.
struct PassSnapshot {
    bool restart = false;  // restart_output, cleared as it is taken
    Settings settings;
    Target target;  // an absent target reads as Disconnected
    std::vector<FoundPhone> phones;
    bool camera_off = false;
};

PassSnapshot take_pass_snapshot(EngineState& state);

// The phone or address a pass dials.
struct ConnectionChoice {
    std::string name;               // the phone's name, or the address text
    std::optional<std::string> id;  // the dialled phone's identifier from discovery
    SocketAddress address;
    PairingMode mode;
};

// Picks what to dial; the caller holds the state lock. A pending QR pairing
// answered by a listed phone comes before the target (an expired one is
// cleared). May store a code question, a message or a new target in `state`.
std::optional<ConnectionChoice> choose_connection(EngineState& state, const PassSnapshot& snapshot,
                                                  const PairedPhones& paired,
                                                  std::chrono::steady_clock::time_point now);

// How a session ended, as the outcome step sees it.
struct SessionEnd {
    Status result;
    // The link was published in the LinkSlot before the session ended.
    bool went_live = false;
    // A command called the connect off before it went live.
    bool overtaken = false;
};

// Whether a command changed the target or asked for a new output since the
// pass took its snapshot.
bool commanded_since(const EngineState& state, const PassSnapshot& snapshot);

// The outcome step; the caller holds the state lock. Clears connecting_to
// and the session's code question, logs the end and stores the message and
// target it calls for; an unreachable phone is dropped from `phones` and its
// address handed to discovery.
void judge_session_end(EngineState& state, const PassSnapshot& snapshot, const ConnectionChoice& choice,
                       const SessionEnd& end);

// What the manager calls outside the engine. Programs keep the defaults;
// table tests replace them.
struct SessionManagerSeams {
    // The session, with the media its stream goes to.
    using RunSession =
        std::function<Status(const SocketAddress&, SessionMediaParts, const SessionContext&, LinkSlot&)>;
    // The output at the settings' size and frame rate, with the handle's
    // preview slot and effects.
    using StartOutput =
        std::function<Result<std::shared_ptr<OutputPipeline>>(const OutputTarget&, const Settings&)>;

    RunSession run_session;
    StartOutput start_output;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The seams filled with the real session, output pipeline and clock.
SessionManagerSeams default_session_manager_seams(const EngineHandle& handle);

class SessionManager {
public:
    explicit SessionManager(EngineHandle handle);
    SessionManager(EngineHandle handle, SessionManagerSeams seams);

    // One pass, sleep included.
    void pass();

    const std::shared_ptr<OutputPipeline>& current_output() const { return output_; }

private:
    // Builds the output when there is none or a restart was asked for;
    // false when it could not start (the pass ends).
    bool ensure_output(const PassSnapshot& snapshot);
    SessionContext session_context(const PassSnapshot& snapshot, const ConnectionChoice& choice,
                                   std::shared_ptr<const Identity> identity) const;
    SessionMediaParts session_media_parts(const PassSnapshot& snapshot) const;

    EngineHandle handle_;
    SessionManagerSeams seams_;
    // Only this thread touches it; the same pipeline is published in the OutputSlot.
    std::shared_ptr<OutputPipeline> output_;
};

// The thread body: passes for ever.
[[noreturn]] void session_manager(EngineHandle handle);

}  // namespace glimmerframe
