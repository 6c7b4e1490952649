// The engine's mutable state under its one lock. Only the engine's own
// files include this; the window and the tray go through the engine's
// operations (engine/commands.h) and the status snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/qr_pairing.h"
#include "link/discovery.h"
#include "link/pairing.h"
#include "link/socket_address.h"
#include "records/settings.h"

namespace glimmerframe {

// The pending pairing.
struct PairingState {
    struct None {};
    struct Code {
        std::string label;  // the phone being paired
        std::shared_ptr<PairingPrompt> prompt;
    };
    std::variant<None, Code, QrPairing> value = None{};

    bool is_none() const { return std::holds_alternative<None>(value); }
};

// All mutable engine state; lives in SharedEngineState.
struct EngineState {
    Settings settings;
    std::optional<Target> target;              // absent reads as Disconnected
    std::vector<FoundPhone> phones;            // sorted by name
    std::vector<SocketAddress> failed_addresses;
    std::optional<std::string> connecting_to;
    std::optional<std::string> last_error;     // for the user
    std::optional<VirtualCameraStatus> camera_status;
    PairingState pairing;
    bool restart_output = false;
    bool camera_off = false;
};

// EngineState under its one mutex. Holders copy or change fields and let go
// at once: never across a network wait, a sleep, a program run or a file
// write. Lock order: this before OutputSlot, LiveEffects or PairedPhones;
// never LinkSlot while this is held.
class SharedEngineState {
public:
    explicit SharedEngineState(EngineState state) : state_(std::move(state)) {}
    SharedEngineState(const SharedEngineState&) = delete;
    SharedEngineState& operator=(const SharedEngineState&) = delete;

    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }
    template <typename F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(static_cast<const EngineState&>(state_));
    }

private:
    mutable std::mutex mutex_;
    EngineState state_;
};

}  // namespace glimmerframe
