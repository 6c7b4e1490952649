/*
 * Passes commands and wake-ups from other threads to the window thread under a mutex, and keeps
 * the shortest repaint delay for that thread alone.
 */
#include "app/gui_context.h"

#include <algorithm>
#include <utility>

namespace glimmerframe {

void GuiContext::send(WindowCommand command) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        wake = waker_;
    }
    // Runs after the lock is released, so a waker that calls back into this object cannot
    // deadlock.
    if (wake) wake();
}

void GuiContext::request_repaint() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = waker_;
    }
    if (wake) wake();
}

std::vector<WindowCommand> GuiContext::take_commands() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
}

void GuiContext::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

void GuiContext::request_repaint_after(std::chrono::milliseconds delay) {
    // Negative means no request, hence the clamp to 0. Delays of 500, 100 and 300 leave 100.
    if (repaint_after_.count() < 0 || delay < repaint_after_) repaint_after_ = std::max(delay, std::chrono::milliseconds(0));
}

std::chrono::milliseconds GuiContext::take_repaint_delay() {
    return std::exchange(repaint_after_, std::chrono::milliseconds(-1));
}

}  // namespace glimmerframe
