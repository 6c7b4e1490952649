// Forgetting a paired phone from the settings window.
#pragma once

#include "engine/engine.h"
#include "link/fingerprint.h"

namespace glimmerframe {

// Removes the phone from the paired phones and, when the live session runs
// to that very phone, ends it and makes the engine search again. Another
// phone's session is never touched. Nothing without an identity; true when
// something was removed.
bool forget_paired_phone(const EngineHandle& handle, const Fingerprint& fingerprint);

}  // namespace glimmerframe
