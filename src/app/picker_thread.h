// A chooser that runs on its own thread so the window keeps drawing; the
// window takes its result in a later frame, once it has finished.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace glimmerframe {

template <typename T>
class PickerThread {
public:
    // The thread is detached: a chooser left open when the window closes
    // must not hold up the way out.
    static PickerThread start(std::function<T()> body) {
        std::packaged_task<T()> task(std::move(body));
        PickerThread picker;
        picker.result_ = task.get_future();
        std::thread(std::move(task)).detach();
        return picker;
    }

    bool finished() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // Only once finished() is true; once.
    T take() { return result_.get(); }

private:
    std::future<T> result_;
};

}  // namespace glimmerframe
