// Threads the window starts for short jobs (thumbnails, the snapshot
// writer), owned and joined: a finished one when the next starts, the rest
// when the pool goes. Used from the window thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace glimmerframe {

class WorkerPool {
public:
    WorkerPool() = default;
    // Joins every thread; the owner first tells them to stop.
    ~WorkerPool() { join_all(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `body` on a new thread; throws std::system_error if none starts.
    void start(std::function<void()> body);
    void join_all();
    // Threads started and not joined yet (finished ones included).
    std::size_t size() const { return workers_.size(); }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it leaves
    };
    void join_finished();
    std::vector<Worker> workers_;
};

}  // namespace glimmerframe
