// The paired phones: phones remembered by the fingerprint of their
// certificate, kept in paired-phones.json in the configuration folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/fingerprint.h"

namespace glimmerframe {

struct PairedPhone {
    std::string fingerprint;  // text form, exactly as stored
    std::string name;
    std::optional<std::string> id;

    friend bool operator==(const PairedPhone&, const PairedPhone&) = default;
};

// One per process, shared through the Identity. Every operation takes the
// store's mutex for its whole run, including the file write of a save.
class PairedPhones {
public:
    // `path` absent: the store lives in memory only.
    // `kept`: why the file must not be replaced (it could not be read, or
    // was unusable and no copy of it could be kept); saves then fail.
    explicit PairedPhones(std::optional<std::filesystem::path> path, std::vector<PairedPhone> phones = {},
                          std::optional<std::string> kept = std::nullopt);

    const std::optional<std::filesystem::path>& path() const { return path_; }

private:
    friend bool is_paired(const PairedPhones&, const Fingerprint&);
    friend Status add_paired_phone(PairedPhones&, const Fingerprint&, std::string, std::optional<std::string>);
    friend void refresh_paired_phone(PairedPhones&, const Fingerprint&, const std::string&,
                                     const std::optional<std::string>&);
    friend bool forget_phone(PairedPhones&, const Fingerprint&);
    friend std::vector<PairedPhone> paired_phone_list(const PairedPhones&);

    // Writes the list to path_; failures are logged and returned. Called
    // with mutex_ held.
    Status save_locked() const;

    const std::optional<std::filesystem::path> path_;
    const std::optional<std::string> kept_;
    mutable std::mutex mutex_;
    std::vector<PairedPhone> phones_;
};

// Never fails: a missing, unreadable or damaged file gives an empty store,
// and entries whose fingerprint does not parse are dropped. A damaged file
// is copied to "<file>.bad" with a warning before any save can replace it;
// one that cannot be read (not a regular file, too large) is never replaced.
std::shared_ptr<PairedPhones> load_paired_phones(const std::optional<std::filesystem::path>& path);

bool is_paired(const PairedPhones& store, const Fingerprint& fingerprint);
// Adds the phone at the end (replacing any entry with its fingerprint) and
// saves. The phone stays paired in memory when the save fails; the result
// says whether it will be remembered after a restart.
Status add_paired_phone(PairedPhones& store, const Fingerprint& fingerprint, std::string name,
                      std::optional<std::string> id);
// Brings a stored phone's name and identifier up to date (an identifier is
// never cleared) and saves when something changed.
void refresh_paired_phone(PairedPhones& store, const Fingerprint& fingerprint, const std::string& name,
                          const std::optional<std::string>& id);
// True when something was removed (and then saved).
bool forget_phone(PairedPhones& store, const Fingerprint& fingerprint);
std::vector<PairedPhone> paired_phone_list(const PairedPhones& store);

// The file's forms: pretty JSON with two-space indentation on writing; an
// array of objects or of [fingerprint, name, id?] arrays on reading.
std::string paired_phones_to_json(const std::vector<PairedPhone>& phones);
Result<std::vector<PairedPhone>> paired_phones_from_json(std::string_view text);

// Replaces a file's contents through a unique private temporary sibling
// (mode 0600), flushed and renamed, then flushes the folder. Creates
// missing folders on the way.
Status write_atomic(const std::filesystem::path& path, std::string_view data);

}  // namespace glimmerframe
