#include "engine/forget_phone.h"

#include "base/logging.h"
#include "engine/engine_state.h"
#include "link/session_status.h"
#include "link/tls.h"

namespace glimmerframe {
namespace {

// The live session when it runs to this phone.
std::shared_ptr<SessionShared> session_with(LinkSlot& link, const Fingerprint& fingerprint) {
    auto session = link.get();
    if (session && session->link && session->link->fingerprint() == fingerprint) return session;
    return nullptr;
}

}  // namespace

bool forget_paired_phone(const EngineHandle& handle, const Fingerprint& fingerprint) {
    auto identity = handle_identity(handle);
    if (!identity) return false;
    const bool removed = forget_phone(*identity->paired_phones, fingerprint);
    if (removed) logging::get(kEngineLogTarget)->info("forgot phone {}", fingerprint.to_string());

    // One lock at a time: the store, the state, the link slot.
    auto session = session_with(*handle.link, fingerprint);
    if (!session) return removed;
    handle.state->with([](EngineState& s) {
        s.target = Target::search();
        s.last_error.reset();
    });
    // Only the session seen above: a new one may have started since.
    if (handle.link->get() == session) tls_shutdown(*session->link);
    return removed;
}

}  // namespace glimmerframe
