// The home of a benchmark session with a fake phone: a folder of its own
// under /tmp holding this computer's pairing identity, the phone paired in
// it, and the context a session with that phone runs in.
#pragma once

#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "link/fingerprint.h"
#include "link/identity.h"
#include "link/paired_phones.h"
#include "link/session_context.h"

namespace glimmerframe::bench {

inline constexpr const char* kBenchPhoneName = "Bench Phone";

struct SessionHome {
    std::filesystem::path dir;
    std::shared_ptr<const Identity> identity;

    // Pairs the phone whose certificate has `fingerprint`.
    Status pair(const std::string& fingerprint) const {
        auto fp = parse_fingerprint(fingerprint);
        if (!fp.ok()) return std::move(fp).error();
        return add_paired_phone(*identity->paired_phones, *fp, kBenchPhoneName, std::nullopt);
    }

    SessionContext context() const {
        SessionContext context;
        context.name = kBenchPhoneName;
        context.identity = identity;
        return context;
    }
};

// `stem` names the folder (/tmp/<stem>-XXXXXX); the identity is kept in
// `config` under it. The caller removes the folder.
inline Result<SessionHome> make_session_home(const std::string& stem,
                                             const std::filesystem::path& config = "config") {
    std::string pattern = "/tmp/" + stem + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return Error::io(errno).context("making " + pattern);
    SessionHome home{pattern, nullptr};
    auto identity = load_identity(home.dir / config);
    if (!identity.ok()) return std::move(identity).error();
    home.identity = *identity;
    return home;
}

}  // namespace glimmerframe::bench
