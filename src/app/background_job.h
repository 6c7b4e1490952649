// Work that runs on its own thread so the window keeps drawing (a file
// chooser, the snapshot writer); the window takes its result in a later
// frame, once it has finished.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace glimmerframe {

template <typename T>
class BackgroundJob {
public:
    // The thread is detached: a chooser left open when the window closes
    // must not hold up the way out.
    static BackgroundJob start(std::function<T()> body) {
        std::packaged_task<T()> task(std::move(body));
        BackgroundJob job;
        job.result_ = task.get_future();
        std::thread(std::move(task)).detach();
        return job;
    }

    bool finished() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // Only once finished() is true; once.
    T take() { return result_.get(); }

private:
    std::future<T> result_;
};

}  // namespace glimmerframe
