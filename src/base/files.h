// Reading whole files, and writing files that hold state: a unique temporary
// sibling created exclusively (mode 0600), flushed, renamed over the target,
// folder flushed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace glimmerframe {

// What a file that holds state may weigh; anything larger is refused unread.
inline constexpr std::size_t kStateFileLimit = 4 << 20;

// The whole content of a regular file. Anything else is an io error rather
// than a hang or a partial read: a folder (EISDIR), a pipe or a device
// (EINVAL, "not a regular file"), a file over `max_bytes` (EFBIG).
Result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// The same, refused (EILSEQ) unless it is valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

struct AtomicWriteOptions {
    // The temporary sibling is "<temp_stem>.<pid>.<counter>.tmp" in the
    // target's folder; empty means the target's file name.
    std::string temp_stem;
    // Write to the target's canonical path, every link resolved, so that a
    // target that is a link to a file stays a link and that file is
    // replaced. When the path cannot be resolved (no such file yet, or a
    // dangling link) the target itself is replaced.
    bool follow_target_link = false;
    // Permission bits of the new file, before the process's umask.
    unsigned mode = 0600;
};

// Any failure removes the temporary file and leaves the target as it was; a
// target that exists and is not a regular file is refused.
Status write_file_atomically(const std::filesystem::path& target, std::string_view data,
                             const AtomicWriteOptions& options = {});

}  // namespace glimmerframe
