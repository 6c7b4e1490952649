/*
 * Turns a broken invariant into a report and an abort. panic and panic_on_escaped_exception build
 * a PanicInfo for panic_with, which runs the hook in force, sets the abort flag and calls
 * std::abort. The hook sits in one slot behind a mutex, while the "already panicking" flag is per
 * thread.
 */
#include "base/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace glimmerframe {
namespace {

// One ::write may take only part of the text, so this repeats with the rest; on an error or a zero
// result the rest is dropped.
void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void default_hook(const PanicInfo& info) { write_all(2, "thread " + describe_panic(info) + "\n"); }

struct HookSlot {
    std::mutex mu;
    PanicHook hook = default_hook;
};

HookSlot& hook_slot() {
    static HookSlot* slot = new HookSlot();  // never destroyed: panics may come during static teardown
    return *slot;
}

std::atomic<bool> g_panic_abort{false};
thread_local bool t_panicking = false;

}  // namespace

std::string describe_panic(const PanicInfo& info) {
    std::string out = "panicked " + info.place;
    if (info.message) out += ":\n" + *info.message;
    return out;
}

PanicHook current_panic_hook() {
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mu);
    // Returns a copy, so the lock is free again before panic_with runs the hook; a hook may itself
    // call set_panic_hook.
    return slot.hook;
}

void set_panic_hook(PanicHook hook) {
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mu);
    // An empty function restores the default hook, so the slot can always be called.
    slot.hook = hook ? std::move(hook) : PanicHook(default_hook);
}

void panic(std::string message, SourcePlace where) {
    panic_with({"at " + std::string(where.file) + ":" + std::to_string(where.line) + ":" +
                    std::to_string(where.column),
                std::move(message)});
}

void panic_with(const PanicInfo& info) {
    if (!t_panicking) {
        t_panicking = true;
        PanicHook hook = current_panic_hook();
        hook(info);
    }
    mark_panic_abort();
    std::abort();
}

void panic_on_escaped_exception(const char* callback) noexcept {
    std::string text = "uncaught exception of an unknown type";
    try {
        // Rethrows the exception being handled to find out its type; outside a catch block this
        // would end in std::terminate.
        throw;
    } catch (const std::exception& e) {
        text = std::string("uncaught exception: ") + e.what();
    } catch (...) {
    }
    panic_with({std::string("in ") + callback, std::move(text)});
}

void mark_panic_abort() { g_panic_abort.store(true); }
bool panic_abort_in_progress() { return g_panic_abort.load(); }

}  // namespace glimmerframe
