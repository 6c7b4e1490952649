/*
 * Takes a per-folder lock by opening a file, checking its type and then locking it without
 * waiting. The returned object owns the descriptor, so the caller must keep it for as long as the
 * lock is to last.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/window_handle.h"
#include "base/panic.h"

namespace glimmerframe {

// A moved-from lock holds -1 and closes nothing, so the descriptor is closed once.
InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path& folder) {
    const auto path = folder / kInstanceLockName;
    // Without blocking, and only a regular file: opening a FIFO nobody reads
    // would wait for ever.
    const auto not_regular = [&] {
        return Error::message("not a regular file").context("could not open the lock file " + path.string());
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENXIO) return not_regular();  // a FIFO without a reader
    if (fd < 0) return Error::io(errno).context("could not open the lock file " + path.string());
    // Takes ownership at once, so each return below closes the file unless the lock is handed out.
    InstanceLock lock(fd);
    struct stat st {};
    // A FIFO that has a reader opens without error, so the type is checked on the open descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_regular();
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::optional<InstanceLock>(std::move(lock));
}

void report_already_running() {
    if (hyprland_present()) (void)hypr_move_window(hypr_active_workspace().value_or(kFallbackWorkspace), true);
    if (std::fputs("Glimmer Frame is already running.\n", stderr) < 0 || std::fflush(stderr) != 0)
        panic("could not write to standard error");
}

}  // namespace glimmerframe
