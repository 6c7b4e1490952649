// A fixed amount of memory shared out to threads that wait for their part:
// the thumbnail workers' cap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace glimmerframe {

class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t cap) : cap_(cap) {}

    class Lease {
    public:
        Lease(Lease&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();

    private:
        friend class MemoryBudget;
        Lease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        MemoryBudget* budget_;
        std::uint64_t bytes_;
    };

    // Waits until `bytes` are free. None when they exceed the whole cap, or
    // once `give_up` holds (asked every 50 ms while waiting).
    std::optional<Lease> acquire(std::uint64_t bytes, const std::function<bool()>& give_up = {});

private:
    const std::uint64_t cap_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t held_ = 0;  // guarded by mutex_
};

}  // namespace glimmerframe
