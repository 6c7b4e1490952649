// Broken invariants ("panics"): what broke goes to the panic hook in force,
// then the process aborts. The desktop application's hook logs it first.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>

namespace glimmerframe {

struct PanicInfo {
    // "at src/engine/engine.cpp:12:5", or where else it came from
    // ("in std::terminate").
    std::string place;
    std::optional<std::string> message;
};

// "panicked at file:line:column" and, with a message, ":", a line feed and
// the message.
std::string describe_panic(const PanicInfo& info);

using PanicHook = std::function<void(const PanicInfo&)>;

// Where a call was written. The clang that builds the fuzzers cannot use
// std::source_location, and GCC 12 has no column builtin.
struct SourcePlace {
    const char* file = "";
    unsigned line = 0;
    unsigned column = 0;
#if defined(__clang__)
    static constexpr SourcePlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                         unsigned column = __builtin_COLUMN()) {
        return {file, line, column};
    }
#else
    static constexpr SourcePlace current(std::source_location where = std::source_location::current()) {
        return {where.file_name(), where.line(), where.column()};
    }
#endif
};

// The hook in force; the default one writes the usual report to standard error.
PanicHook current_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the hook, then aborts. A panic inside the hook aborts at once.
[[noreturn]] void panic(std::string message, SourcePlace where = SourcePlace::current());
[[noreturn]] void panic_with(const PanicInfo& info);

// An exception must not unwind through C frames (GStreamer, GLib and GDBus
// callbacks): one that escapes such a callback is a panic "in" the callback
// named here. Called from inside a catch block.
[[noreturn]] void panic_on_escaped_exception(const char* callback) noexcept;

// Runs the body of a callback that C code calls; what it returns passes through.
template <typename Body>
decltype(auto) guard_c_callback(const char* callback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        panic_on_escaped_exception(callback);
    }
}

// Set just before a panic aborts the process, so a crash handler can tell
// that abort from any other.
void mark_panic_abort();
bool panic_abort_in_progress();

}  // namespace glimmerframe

// Checks an invariant; a false condition is a panic with this message.
#define GF_INVARIANT(condition, message)                              \
    do {                                                              \
        if (!(condition)) ::glimmerframe::panic((message));           \
    } while (0)
