/*
 * Runs each job on its own thread and keeps that thread beside a shared done flag, so that start()
 * can join the finished ones without blocking on the rest.
 */
#include "app/worker_pool.h"

#include <algorithm>

namespace glimmerframe {

void WorkerPool::start(std::function<void()> body) {
    join_finished();
    workers_.reserve(workers_.size() + 1);  // nothing throws once the thread runs
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), done]() mutable {
        // The flag is set only after body() has returned, so the join that follows in
        // join_finished() waits just for the thread's last steps.
        struct MarkDone {
            std::atomic<bool>& done;
            ~MarkDone() { done.store(true, std::memory_order_release); }
        } mark{*done};
        body();
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
}

void WorkerPool::join_finished() {
    std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load(std::memory_order_acquire)) return false;
        w.thread.join();
        return true;
    });
}

void WorkerPool::join_all() {
    for (Worker& w : workers_) w.thread.join();
    workers_.clear();
}

}  // namespace glimmerframe
