// This computer's pairing identity: its key and certificate in identity.pem,
// the TLS client configuration made from them, and the paired phones.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/error.h"
#include "link/fingerprint.h"
#include "link/paired_phones.h"

namespace glimmerframe {

class TlsConfig;

// One per process, never changed after creation.
struct Identity {
    std::shared_ptr<const TlsConfig> tls_config;
    std::shared_ptr<PairedPhones> paired_phones;
    Fingerprint fingerprint;  // this computer's
};

// Loads identity.pem from the configuration folder, or creates it (mode
// 0600) when it does not exist; a file that exists but cannot be read or
// used is an error and is never replaced. Also loads the paired phones.
Result<std::shared_ptr<const Identity>> load_identity(const std::optional<std::filesystem::path>& config_dir);
// The same in the user's configuration folder (config_dir()).
Result<std::shared_ptr<const Identity>> load_identity();

}  // namespace glimmerframe
