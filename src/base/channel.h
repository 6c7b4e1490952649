// A multi-producer channel with time-outs. Receivers see every value sent
// before the last sender closed it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace glimmerframe {

enum class RecvStatus { Value, Timeout, Closed };

template <typename T>
class Channel {
public:
    // Returns false when the channel is closed.
    bool send(T value) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        cv_.notify_one();
        return true;
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    // Waits until a value comes, the time-out passes or the channel closes.
    RecvStatus recv_for(T& out, std::chrono::steady_clock::duration timeout) {
        return recv_until(out, std::chrono::steady_clock::now() + timeout);
    }

    RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; }))
            return RecvStatus::Timeout;
        if (queue_.empty()) return RecvStatus::Closed;
        out = std::move(queue_.front());
        queue_.pop_front();
        return RecvStatus::Value;
    }

    // Blocks until a value comes or the channel closes.
    std::optional<T> recv() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        return v;
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    bool closed_ = false;
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

}  // namespace glimmerframe
