/*
 * Keeps the list of paired phones in memory and mirrors it to a JSON file. Loading parses the file
 * into a store, and the friend functions then look up, add, refresh or remove entries by the text
 * form of a fingerprint while holding the store's mutex. A change goes into phones_ first and then
 * through save_locked, which writes the whole list out again. The store can carry a reason not to
 * touch its file, fixed at load time; saves then fail while the list in memory goes on working.
 */
#include "link/paired_phones.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/logging.h"
#include "base/text.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

auto pairing_log() { return logging::get("glimmerframe_receiver::pairing"); }

// Reads one entry in either stored shape. A missing or null id both give an empty optional, and
// unknown object fields are ignored. An error here makes paired_phones_from_json reject the whole
// list, not just this entry.
Result<PairedPhone> phone_from_json(const nlohmann::json& v) {
    auto text = [](const nlohmann::json& j, const char* what) -> Result<std::string> {
        if (!j.is_string()) return Error::message(std::string(what) + " is not text");
        return j.get<std::string>();
    };
    auto optional_text = [](const nlohmann::json& j) -> Result<std::optional<std::string>> {
        if (j.is_null()) return std::optional<std::string>();
        if (!j.is_string()) return Error::message("id is not text");
        return std::optional<std::string>(j.get<std::string>());
    };
    PairedPhone p;
    if (v.is_object()) {
        auto fp = v.find("fingerprint");
        auto name = v.find("name");
        if (fp == v.end()) return Error::message("missing field fingerprint");
        if (name == v.end()) return Error::message("missing field name");
        GF_TRY(p.fingerprint, text(*fp, "fingerprint"));
        GF_TRY(p.name, text(*name, "name"));
        if (auto id = v.find("id"); id != v.end()) {
            GF_TRY(p.id, optional_text(*id));
        }
        return p;
    }
    if (v.is_array()) {
        // The size check has to come before the indexing, because reading past the end of a const
        // JSON array is undefined. Position gives the meaning: ["f1", "Phone"] has no id, ["f1",
        // "Phone", "x"] has the id "x".
        if (v.size() < 2 || v.size() > 3) return Error::message("a paired phone has 2 or 3 fields");
        GF_TRY(p.fingerprint, text(v[0], "fingerprint"));
        GF_TRY(p.name, text(v[1], "name"));
        if (v.size() == 3) {
            GF_TRY(p.id, optional_text(v[2]));
        }
        return p;
    }
    return Error::message("a paired phone is an object or an array");
}

}  // namespace

Result<std::vector<PairedPhone>> paired_phones_from_json(std::string_view text) {
    // The DOM keeps only the last of two equal keys; catch them while parsing,
    // in the objects that are entries of the top-level array.
    std::vector<std::vector<std::string>> keys;  // one entry per open object
    // Kept in step with keys: both grow at object_start and shrink at object_end, so back() of
    // each describes the innermost open object.
    std::vector<bool> in_entry;                  // whether that object is an entry
    int arrays = 0, objects = 0;
    bool duplicate = false;
    nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
        case E::object_start:
            keys.emplace_back();
            // Evaluated before objects is incremented, so 0 means no enclosing object. In
            // [{"name": "A", "x": {"name": "B"}}] the outer object is an entry; the inner one
            // starts with objects at 1 and is not, so its keys are not checked.
            in_entry.push_back(depth == 1 && arrays == 1 && objects == 0);
            ++objects;
            break;
        case E::object_end:
            if (!keys.empty()) keys.pop_back(), in_entry.pop_back();
            --objects;
            break;
        case E::array_start: ++arrays; break;
        case E::array_end: --arrays; break;
        case E::key:
            if (!keys.empty() && in_entry.back()) {
                const auto& k = parsed.get_ref<const std::string&>();
                // A linear search is enough here, as an entry normally has about three keys.
                for (const auto& seen : keys.back())
                    if (seen == k) duplicate = true;
                keys.back().push_back(k);
            }
            break;
        case E::value: break;
        }
        // Returning true keeps the value in the document. A duplicate is only noted here and
        // reported after the parse, so malformed JSON is reported first.
        return true;
    };
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return Error::message("not valid JSON");
    if (duplicate) return Error::message("a field is given twice");
    if (!doc.is_array()) return Error::message("the paired phones are not an array");
    std::vector<PairedPhone> phones;
    phones.reserve(doc.size());
    // One failing entry ends the loop with its error, so callers get the complete list or none of
    // it.
    for (const auto& v : doc) {
        GF_TRY(PairedPhone p, phone_from_json(v));
        phones.push_back(std::move(p));
    }
    return phones;
}

// Uses ordered_json so that the fields keep their insertion order; the plain json type would sort
// them by key. An absent id is left out instead of being written as null. The dump throws on text
// that is not valid UTF-8, which save_locked catches.
std::string paired_phones_to_json(const std::vector<PairedPhone>& phones) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& p : phones) {
        nlohmann::ordered_json o;
        o["fingerprint"] = p.fingerprint;
        o["name"] = p.name;
        if (p.id) o["id"] = *p.id;
        doc.push_back(std::move(o));
    }
    return doc.dump(2);
}

Status write_atomic(const fs::path& path, std::string_view data) {
    // A bare file name has no parent, and creating an empty path would be an error. Folders that
    // already exist are not one.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return Error::io(ec.value());
    }
    return write_file_atomically(path, data, {.temp_stem = path.stem().string(), .follow_target_link = false});
}

// path_ and kept_ are const after this, so they can be read without the mutex; only phones_ needs
// it.
PairedPhones::PairedPhones(std::optional<fs::path> path, std::vector<PairedPhone> phones,
                           std::optional<std::string> kept)
    : path_(std::move(path)), kept_(std::move(kept)), phones_(std::move(phones)) {}

std::shared_ptr<PairedPhones> load_paired_phones(const std::optional<fs::path>& path) {
    std::vector<PairedPhone> phones;
    std::optional<std::string> kept;
    if (path) {
        auto bytes = read_file(*path, kStateFileLimit);
        if (!bytes.ok()) {
            // A missing file is the normal first start: kept stays empty, so the first save may
            // create the file. Any other read error sets kept, since the file may still hold
            // pairings that a save would wipe out.
            if (bytes.error().errnum() != ENOENT) {
                kept = "it could not be read: " + bytes.error().to_string();
                pairing_log()->warn("could not read {}: {}; no phone counts as paired and the file is left alone",
                                    path->string(), bytes.error().to_string());
            }
        } else if (auto parsed = paired_phones_from_json(*bytes); !parsed.ok()) {
            // The list reads as empty; keep what the next pairing would
            // otherwise destroy.
            fs::path bad = path->string() + ".bad";
            // Once the copy exists, kept stays empty and the next save may replace the damaged
            // file. For paired-phones.json the copy is paired-phones.json.bad.
            if (auto copied = write_file_atomically(bad, *bytes); copied.ok()) {
                pairing_log()->warn("{} is unusable ({}); no phone counts as paired, a copy is kept in {}",
                                    path->string(), parsed.error().to_string(), bad.string());
            } else {
                kept = "it is unusable and no copy of it could be kept";
                pairing_log()->warn("{} is unusable ({}); no phone counts as paired, and could not keep a copy: {}",
                                    path->string(), parsed.error().to_string(), copied.error().to_string());
            }
        } else {
            // Dropped entries stay in the file until the next save, which writes only what is in
            // phones_.
            for (auto& p : *parsed)
                if (parse_fingerprint(p.fingerprint).ok()) phones.push_back(std::move(p));
        }
    }
    return std::make_shared<PairedPhones>(path, std::move(phones), std::move(kept));
}

// Leaves phones_ as it is on failure, so memory can be ahead of the file until a later save
// succeeds.
Status PairedPhones::save_locked() const {
    if (!path_) return Error::message("no config folder to keep the paired phones in");
    if (kept_) {
        pairing_log()->warn("could not save the paired phones to {}: not replacing it, {}", path_->string(), *kept_);
        return Error::message("not replacing it, " + *kept_).context("writing " + path_->string());
    }
    std::string text;
    // Serializing comes before the write, so a list that cannot be turned into JSON leaves the
    // existing file untouched.
    try {
        text = paired_phones_to_json(phones_);
    } catch (const nlohmann::json::exception& e) {
        pairing_log()->warn("could not save the paired phones: {}", e.what());
        return Error::message(std::string("could not save the paired phones: ") + e.what());
    }
    if (auto s = write_atomic(*path_, text); !s.ok()) {
        pairing_log()->warn("could not save the paired phones to {}: {}", path_->string(), s.error().to_string());
        return std::move(s).error().context("writing " + path_->string());
    }
    return {};
}

bool is_paired(const PairedPhones& store, const Fingerprint& fingerprint) {
    const std::string text = fingerprint.to_string();
    std::lock_guard lock(store.mutex_);
    for (const auto& p : store.phones_)
        if (p.fingerprint == text) return true;
    return false;
}

Status add_paired_phone(PairedPhones& store, const Fingerprint& fingerprint, std::string name,
                        std::optional<std::string> id) {
    if (id) id = bound_text(*id);
    PairedPhone entry{fingerprint.to_string(), bound_text(name), std::move(id)};
    std::lock_guard lock(store.mutex_);
    // Erasing before appending keeps one entry per fingerprint and moves a phone that pairs again
    // to the end. The lambda reads entry, so the move into the list has to come after it.
    std::erase_if(store.phones_, [&](const PairedPhone& p) { return p.fingerprint == entry.fingerprint; });
    store.phones_.push_back(std::move(entry));
    return store.save_locked();
}

void refresh_paired_phone(PairedPhones& store, const Fingerprint& fingerprint, const std::string& full_name,
                          const std::optional<std::string>& full_id) {
    // A phone's texts are stored bounded, so one Hello cannot grow the file.
    const std::string name = bound_text(full_name);
    std::optional<std::string> id;
    if (full_id) id = bound_text(*full_id);
    const std::string text = fingerprint.to_string();
    std::lock_guard lock(store.mutex_);
    for (auto& p : store.phones_) {
        if (p.fingerprint != text) continue;
        // Compares against the bounded name and id, the same form that is stored; comparing the
        // full texts would rewrite the file on each call for a phone with an overlong name. An
        // absent id neither counts as a change nor clears the stored one.
        if (p.name != name || (id && p.id != id)) {
            p.name = name;
            if (id) p.id = id;
            (void)store.save_locked();
        }
        return;
    }
}

bool forget_phone(PairedPhones& store, const Fingerprint& fingerprint) {
    const std::string text = fingerprint.to_string();
    std::lock_guard lock(store.mutex_);
    size_t removed = std::erase_if(store.phones_, [&](const PairedPhone& p) { return p.fingerprint == text; });
    // The result tells whether the phone was in the list, not whether the save worked; save_locked
    // logs a failure.
    if (removed > 0) (void)store.save_locked();
    return removed > 0;
}

// Returns a copy, so the caller can go through it without the mutex while other threads change the
// store.
std::vector<PairedPhone> paired_phone_list(const PairedPhones& store) {
    std::lock_guard lock(store.mutex_);
    return store.phones_;
}

}  // namespace glimmerframe
