// What a capture file is, seen without blocking: a plain open of a FIFO
// waits for a writer for ever, so the strip opens captures non-blocking and
// works on the descriptor it checked.
#pragma once

#include <filesystem>
#include <optional>

#include "app/strip/strip.h"

namespace glimmerframe {

// open(O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); -1 on failure.
int open_without_blocking(const std::filesystem::path& path);
// A regular file is open on `fd`.
bool is_regular(int fd);

struct CaptureFileCheck {
    bool regular = false;
    std::optional<FileStamp> stamp;  // none when the file cannot be opened
};
CaptureFileCheck check_capture_file(const std::filesystem::path& path);
// The stamp of what the path names now, without opening it.
std::optional<FileStamp> current_file_stamp(const std::filesystem::path& path);

}  // namespace glimmerframe
