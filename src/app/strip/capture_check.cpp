/*
 * Opens or stats a capture path to tell whether it is a regular file and to stamp its size and
 * modification time for later comparison.
 */
#include "app/strip/capture_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace

int open_without_blocking(const fs::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool is_regular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

CaptureFileCheck check_capture_file(const fs::path& path) {
    CaptureFileCheck check;
    const int fd = open_without_blocking(path);
    if (fd < 0) return check;
    struct stat st {};
    // Asks the descriptor, so type and stamp describe the same opened file even if the path is
    // replaced meanwhile.
    if (::fstat(fd, &st) == 0) {
        check.regular = S_ISREG(st.st_mode);
        check.stamp = stamp_of(st);
    }
    ::close(fd);
    return check;
}

std::optional<FileStamp> current_file_stamp(const fs::path& path) {
    struct stat st {};
    // Follows symbolic links as open does, so both stamps are comparable.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

}  // namespace glimmerframe
