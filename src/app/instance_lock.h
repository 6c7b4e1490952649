// One glimmerframe-app per user: an exclusive flock on a file in the
// runtime folder, and what a second start does instead of opening a window.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "base/error.h"

namespace glimmerframe {

inline constexpr const char* kInstanceLockName = "glimmerframe-app.lock";

// The open lock file (close-on-exec); closing it releases the lock.
class InstanceLock {
public:
    explicit InstanceLock(int fd) : fd_(fd) {}
    InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

private:
    int fd_ = -1;
};

// The lock, or none when another process holds it. A lock file that cannot
// be opened is an error naming it; any other locking failure is ignored
// (the file stays open, unlocked).
Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path& folder);

// Brings the running window forward under Hyprland and says so on standard
// error.
void report_already_running();

}  // namespace glimmerframe
