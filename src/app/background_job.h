// Work that runs on its own thread so the window keeps drawing (a file
// chooser, the snapshot writer); the window takes its result in a later
// frame, once it has finished.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "app/worker_pool.h"

namespace glimmerframe {

template <typename T>
class BackgroundJob {
public:
    static BackgroundJob start(std::function<T()> body) {
        std::packaged_task<T()> task(std::move(body));
        BackgroundJob job;
        job.result_ = task.get_future();
        // A file chooser left open when the window closes may run until the
        // process ends: it must not hold up the way out.
        std::thread(std::move(task)).detach();
        return job;
    }

    // The thread belongs to `pool`, which joins it.
    static BackgroundJob start(WorkerPool& pool, std::function<T()> body) {
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(body));
        BackgroundJob job;
        job.result_ = task->get_future();
        pool.start([task] { (*task)(); });
        return job;
    }

    bool finished() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // Only once finished() is true; once.
    T take() { return result_.get(); }

private:
    std::future<T> result_;
};

}  // namespace glimmerframe
