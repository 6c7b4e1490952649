// Writing files that hold state: a unique temporary sibling created
// exclusively (mode 0600), flushed, renamed over the target, folder flushed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace glimmerframe {

struct AtomicWriteOptions {
    // The temporary sibling is "<temp_stem>.<pid>.<counter>.tmp" in the
    // target's folder; empty means the target's file name.
    std::string temp_stem;
    // When the target is a symbolic link, replace the file it points to
    // (the link stays) instead of the link itself.
    bool follow_target_link = false;
};

// Any failure removes the temporary file and leaves the target as it was.
Status write_file_atomically(const std::filesystem::path& target, std::string_view data,
                             const AtomicWriteOptions& options = {});

}  // namespace glimmerframe
