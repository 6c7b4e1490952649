/*
 * Counts the bytes lent out against a fixed cap: acquire adds them under the mutex, and destroying
 * the lease subtracts them and wakes the waiting threads.
 */
#include "app/strip/memory_budget.h"

#include <chrono>

namespace glimmerframe {

// A moved-from lease holds a null budget and returns nothing, so the bytes are given back once.
MemoryBudget::Lease::~Lease() {
    if (!budget_) return;
    {
        std::lock_guard lock(budget_->mutex_);
        budget_->held_ -= bytes_;
    }
    budget_->freed_.notify_all();
}

std::optional<MemoryBudget::Lease> MemoryBudget::acquire(std::uint64_t bytes, const std::function<bool()>& give_up) {
    if (bytes > cap_) return std::nullopt;
    std::unique_lock lock(mutex_);
    while (held_ + bytes > cap_) {
        if (give_up && give_up()) return std::nullopt;
        freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    held_ += bytes;
    return Lease(this, bytes);
}

}  // namespace glimmerframe
