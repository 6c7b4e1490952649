/*
 * Builds the Identity this computer pairs with: the key from identity.pem, made on first use, a
 * TLS config derived from it, and the paired phones from the same folder. Failing to make, read,
 * parse or store the key ends the load with an error, as does a missing config folder.
 */
#include "link/identity.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/logging.h"
#include "link/tls.h"
#include "records/folders.h"
#include "base/files.h"

namespace glimmerframe {
namespace fs = std::filesystem;

Result<std::shared_ptr<const Identity>> load_identity(const std::optional<fs::path>& config_dir) {
    if (!config_dir) return Error::message("no config folder to keep this computer's key in");
    const fs::path path = *config_dir / "identity.pem";

    std::optional<IdentityPem> pem;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        GF_TRY(std::string text, generate_identity_pem());
        // The new text is parsed before it is written, so a key that can't be read back never
        // reaches the disk. A failed write ends the load too; otherwise phones could pair with a
        // key that is gone at the next start.
        GF_TRY(IdentityPem made, read_identity_pem(text));
        if (auto s = write_atomic(path, text); !s.ok()) return std::move(s).error().context("writing " + path.string());
        logging::get("glimmerframe_receiver::pairing")
            ->info("made this computer's pairing identity {}", made.fingerprint.to_string());
        pem = std::move(made);
    } else {
        // Anything short of "does not exist" is an error: a passing fault
        // must never replace the key that phones have paired with.
        auto text = read_file(path, kStateFileLimit);
        if (!text.ok()) return std::move(text).error().context("reading " + path.string());
        auto read = read_identity_pem(*text);
        if (!read.ok()) return std::move(read).error().context("reading " + path.string());
        pem = std::move(*read);
    }

    auto phones = load_paired_phones(*config_dir / "paired-phones.json");
    GF_TRY(auto config, build_tls_config(*pem));
    // Filled while still mutable, then handed out as a pointer to const.
    auto identity = std::make_shared<Identity>();
    identity->tls_config = std::move(config);
    identity->paired_phones = std::move(phones);
    identity->fingerprint = pem->fingerprint;
    return std::shared_ptr<const Identity>(std::move(identity));
}

Result<std::shared_ptr<const Identity>> load_identity() { return load_identity(config_dir()); }

}  // namespace glimmerframe
