/*
 * Sends the log records to a file and adds a last record when the process crashes. Ordinary
 * records pass through spdlog to LogFileSink, which formats and writes them. Panics and
 * std::terminate use the same path, but a fatal signal may strike while a logger lock is held, so
 * its handler builds the line on the stack and writes straight to the descriptor. The crash paths
 * share one flag, and whichever sets it first writes the record. Set-up rotates the old log, opens
 * the file, fills the crash data and installs the handlers last.
 */
#include "engine/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"
#include "base/panic.h"
#include "base/version.h"
#include "records/folders.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

// Names are padded to five characters so that the texts line up; levels above warn all read as
// ERROR.
const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO ";
        case spdlog::level::warn: return "WARN ";
        default: return "ERROR";
    }
}

const char* level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[36m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// "YYYY-MM-DDTHH:MM:SSZ" into out (21 bytes with the NUL). Allocation-free and
// async-signal-safe: the crash handler uses it too.
void format_utc(int64_t t, char out[21]) {
    // Rounds down for times before 1970 too: t = -1 gives day -1 and second 86399, that is
    // 23:59:59, where plain division would give day 0 and a negative second.
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    // Civil date from a day count (proleptic Gregorian).
    int64_t z = days + 719468;
    // Years are counted from 1 March, which puts the leap day at the end, and 146097 days make one
    // 400-year era. The subtraction again rounds negative values down.
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far in the era, so that dividing by 365 gives the year
    // within it, 0 to 399.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 0 of 1970 has doy 306, so mp is 1532 / 153 = 10, d is 306
    // - 306 + 1 = 1 and m is 1: 1 January.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, here 1969, so the calendar year
    // is one more.
    if (m <= 2) ++y;
    // Fills from the right with leading zeros and drops digits beyond the width, so the text keeps
    // its length whatever the value.
    auto put = [](char* p, int64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    };
    put(out, y, 4);
    out[4] = '-';
    put(out + 5, m, 2);
    out[7] = '-';
    put(out + 8, d, 2);
    out[10] = 'T';
    put(out + 11, secs / 3600, 2);
    out[13] = ':';
    put(out + 14, secs / 60 % 60, 2);
    out[16] = ':';
    put(out + 17, secs % 60, 2);
    out[19] = 'Z';
    out[20] = '\0';
}

// Loops because write may take just part of the bytes, or be interrupted before it takes any. It
// also runs in the signal handler, so it must stay free of allocation and locks.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // a record that cannot be written is lost
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Formats each record into a buffer of its own and writes it with one call,
// under the sink's lock: records never interleave, and nothing waits in a
// buffer when the process dies.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogFileSink(int fd, bool colour) : fd_(fd), colour_(colour) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // floor rounds down before the epoch as well, as format_utc does; a cast would round
        // towards zero.
        auto secs = std::chrono::floor<std::chrono::seconds>(msg.time.time_since_epoch()).count();
        std::string line = format_log_record(secs, msg.level, {msg.payload.data(), msg.payload.size()}, colour_);
        write_all(fd_, line.data(), line.size());
    }
    void flush_() override {}

private:
    const int fd_;
    const bool colour_;
};

// What the crash handlers need, fixed before they are installed.
struct CrashLog {
    int fd = -1;
    bool colour = false;
};
CrashLog g_crash_log;
// One crash can pass several handlers, for example std::terminate and then SIGABRT from abort. The
// first to set this writes the record.
std::atomic<bool> g_crash_recorded{false};
// The log filter's verdict on errors, stored at installation so that the signal handler need not
// ask the logger.
std::atomic<bool> g_errors_pass{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Same index order as kFatalSignals; on_fatal_signal looks up the previous action by that index.
struct sigaction g_previous_actions[std::size(kFatalSignals)];

void record_crash(const std::string& description) {
    // Set before the logger is called, so a crash inside that call adds no second record.
    if (g_crash_recorded.exchange(true)) return;
    logging::get(kLoggingLogTarget)->error("{}{}", kCrashRecordPrefix, description);
}

void on_terminate() {
    std::string text = "std::terminate was called without an exception";
    // Rethrowing is how the handler learns the exception's type; the default text stays when
    // std::terminate was called with none in flight.
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            text = std::string("uncaught exception: ") + ex.what();
        } catch (...) {
            text = "uncaught exception of an unknown type";
        }
    }
    record_crash(describe_panic({"in std::terminate", text}));
    // Must come before the previous handler, which by default aborts: on_fatal_signal asks about a
    // panic abort when that SIGABRT arrives.
    mark_panic_abort();
    if (g_previous_terminate) g_previous_terminate();
    // A terminate handler must not return, so this covers a previous handler that is absent or
    // comes back.
    std::abort();
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "unknown";
    }
}

// Async-signal-safe: fixed buffer, clock_gettime and write only.
void write_signal_record(int sig) {
    char buf[256];
    size_t n = 0;
    // Stops one byte short of the buffer's end, which keeps room for the newline added without a
    // check below.
    auto add = [&](const char* s) {
        while (*s && n < sizeof buf - 1) buf[n++] = *s++;
    };
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char when[21];
    format_utc(ts.tv_sec, when);
    // Repeats the layout of format_log_record by hand, since that one allocates. A change to the
    // layout has to be made in both places.
    const bool c = g_crash_log.colour;
    if (c) add(kDim);
    add("[");
    if (c) add(kReset);
    add(when);
    add(" ");
    if (c) add(level_colour(spdlog::level::err));
    add("ERROR");
    if (c) add(kReset);
    if (c) add(kDim);
    add("]");
    if (c) add(kReset);
    add(" ");
    add(kCrashRecordPrefix);
    add("fatal signal ");
    add(signal_name(sig));
    buf[n++] = '\n';
    write_all(g_crash_log.fd, buf, n);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const bool from_panic = sig == SIGABRT && panic_abort_in_progress();
    // The exchange stands last so that the flag is set only when this handler goes on to write the
    // record.
    if (!from_panic && g_errors_pass.load() && !g_crash_recorded.exchange(true)) write_signal_record(sig);

    size_t i = 0;
    while (i < std::size(kFatalSignals) && kFatalSignals[i] != sig) ++i;
    if (i == std::size(kFatalSignals)) return;
    const struct sigaction& previous = g_previous_actions[i];
    // Put back before handing on, so that the signal raised below, or a fault that repeats on
    // return, meets the earlier action and not this handler again.
    sigaction(sig, &previous, nullptr);
    // The flag tells which of the two handler fields is the valid one.
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN) return;
    if (previous.sa_handler == SIG_DFL) {
        // Still blocked here: the default action comes as the handler returns.
        raise(sig);
        return;
    }
    previous.sa_handler(sig);
}

std::once_flag g_init_once;

}  // namespace

std::string format_log_record(int64_t unix_seconds, spdlog::level::level_enum level, std::string_view text,
                              bool colour) {
    char when[21];
    format_utc(unix_seconds, when);
    std::string out;
    // A plain one-line record adds 30 characters to the text. The reserve is a hint: colours or
    // further lines may make the string grow.
    out.reserve(text.size() + 40);
    if (colour) out += std::string(kDim) + "[" + kReset;
    else out += "[";
    out += when;
    out += ' ';
    if (colour) out += std::string(level_colour(level)) + level_name(level) + kReset + kDim + "]" + kReset;
    else out += std::string(level_name(level)) + "]";
    out += ' ';
    // The indent keeps a further line from looking like a new record: "a\nb" becomes "a\n    b".
    for (char ch : text) {
        out += ch;
        if (ch == '\n') out += "    ";
    }
    out += '\n';
    return out;
}

std::string start_record_text() {
#if defined(__x86_64__)
    const char* arch = "x86_64";
#elif defined(__aarch64__)
    const char* arch = "aarch64";
#elif defined(__i386__)
    const char* arch = "x86";
#elif defined(__arm__)
    const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    const char* arch = "riscv64";
#else
    const char* arch = "unknown";
#endif
    return std::string(kDisplayName) + " " + kVersion + " on linux (" + arch + ")";
}

void rotate_log_file(const fs::path& dir) {
    std::error_code ec;
    const fs::path current = dir / kLogFileName;
    auto size = fs::file_size(current, ec);  // follows a link
    // A missing file sets ec, so a first start ends here. A log of exactly 1048576 bytes stays;
    // one byte more moves it.
    if (ec || size <= kLogRotateSize) return;
    const fs::path old = dir / kOldLogFileName;
    fs::remove(old, ec);
    // Renaming a link moves the link itself, not the file it leads to. If this fails, the current
    // log stays in place and is appended to.
    fs::rename(current, old, ec);
}

void init_file_logging() {
    std::call_once(g_init_once, [] {
        const char* filter_text = std::getenv("GLIMMERFRAME_LOG");
        const char* style_text = std::getenv("GLIMMERFRAME_LOG_STYLE");
        logging::LogFilter filter = logging::parse_log_filter(filter_text ? filter_text : "info");
        // Only Always turns colour on; any other style leaves the file's records plain.
        const bool colour = logging::parse_color_style(style_text ? style_text : "auto") == logging::ColorStyle::Always;

        int fd = -1;
        std::string unusable;  // why the records go to standard error
        const fs::path dir = state_dir();
        const fs::path file = dir / kLogFileName;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            unusable = "the log folder " + dir.string() + " cannot be made (" + ec.message() + ")";
        } else {
            // Must come before the open: a descriptor follows its file through a rename, so the
            // new records would land in the old log.
            rotate_log_file(dir);
            // Without blocking, and only a regular file: a FIFO would hold
            // the start (or every record) until someone read it.
            fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
            // Saved at once, because the calls below may change errno before the message is built.
            const int open_error = errno;
            struct stat st {};
            // Checks the opened descriptor, not the path, so the answer holds for the very file
            // that will be written.
            if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) {
                // A FIFO without a reader or a folder fails to open: name the cause, not the errno.
                const bool other_kind = ::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
                unusable = "the log file " + file.string() + " cannot be used (" +
                           (other_kind ? std::string("it is not a regular file") : std::strerror(open_error)) + ")";
            }
        }
        if (fd < 0) {
            logging::init_stderr_logging();
            logging::set_filter(std::move(filter));
            logging::get(kLoggingLogTarget)->warn("{}; the records go to standard error", unusable);
            return;
        }
        logging::set_filter(std::move(filter));
        logging::set_sinks({std::make_shared<LogFileSink>(fd, colour)});
        // Filled before install_panic_hook, since the signal handler reads it without a lock. The
        // descriptor is not closed again: the sink and the handler use it until the process ends.
        g_crash_log = {fd, colour};
        logging::get(kLoggingLogTarget)->info("{}", start_record_text());
        install_panic_hook();
    });
}

void install_panic_hook() {
    // Installed twice, the handlers would hand on to themselves.
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    g_errors_pass.store(logging::get(kLoggingLogTarget)->should_log(spdlog::level::err));

    PanicHook previous = current_panic_hook();
    // The record is written first, since the previous hook may not return.
    set_panic_hook([previous](const PanicInfo& info) {
        record_crash(describe_panic(info));
        previous(info);
    });

    g_previous_terminate = std::set_terminate(on_terminate);

    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        // Without SA_NODEFER the signal stays blocked while its handler runs, which the raise in
        // on_fatal_signal relies on.
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
}

}  // namespace glimmerframe
