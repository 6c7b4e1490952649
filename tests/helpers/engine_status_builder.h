// Hand-built engine status snapshots for tests of whatever draws them: no
// engine, no threads. Starts as the status right after an engine start with
// the default settings (target Search, camera Starting, nothing found,
// nothing pending).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/status.h"

namespace glimmerframe::testing {

class EngineStatusBuilder {
public:
    EngineStatusBuilder();

    EngineStatusBuilder& settings(Settings settings);
    EngineStatusBuilder& target(std::optional<Target> target);
    // Kept sorted by name, as the engine keeps them.
    EngineStatusBuilder& found(FoundPhone phone);
    EngineStatusBuilder& found(std::string name, SocketAddress address, std::optional<std::string> id = std::nullopt);
    EngineStatusBuilder& connecting_to(std::string name);
    EngineStatusBuilder& last_error(std::string text);
    EngineStatusBuilder& camera(VirtualCameraStatus status);
    EngineStatusBuilder& microphone_error(std::string text);
    // A live phone session.
    EngineStatusBuilder& connected(PhoneStatus phone);
    EngineStatusBuilder& qr_pairing(std::string link, std::chrono::steady_clock::duration remaining);
    EngineStatusBuilder& code_question(std::string label, PairingPromptState prompt = {});
    EngineStatusBuilder& paired(PairedPhone phone);

    EngineStatus build() const { return status_; }

private:
    EngineStatus status_;
};

// A live session's status after the phone greeted: its Hello with this name,
// at this address; everything else still empty.
PhoneStatus greeted_phone(std::string name, SocketAddress address);

// A phone streaming from its one camera "cam0" (back, wide, 1280x720 at 30,
// H.264 at 5 Mbit/s), ten frames decoded.
PhoneStatus streaming_phone();

// The frame's status from the engine's settings, with or without that
// streaming phone.
EngineStatus status_from_settings(const EngineHandle& engine, bool phone);

}  // namespace glimmerframe::testing
