// A program that sets up the desktop application's log file and then does
// what its argument says, so tests can watch records and crashes from the
// outside: start, twice, invariant, exception, callback, segv, abort.
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/logging.h"
#include "base/panic.h"
#include "engine/log_file.h"

using namespace glimmerframe;

namespace {

// A GLib source whose body throws, guarded the way the program's callbacks are.
gboolean throw_from_source(gpointer) noexcept {
    return guard_c_callback("the probe's idle source", []() -> gboolean { throw std::runtime_error("boom"); });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "start";
    init_file_logging();
    if (mode == "twice") init_file_logging();
    logging::get("glimmerframe_receiver::engine")->info("first line\nsecond line\nthird line");
    logging::get("glimmerframe_receiver::engine")->debug("not shown at the default level");

    if (mode == "invariant") {
        std::printf("line %d\n", __LINE__ + 2);
        std::fflush(stdout);
        GF_INVARIANT(mode.empty(), "the queue lost a frame\nand said so");
    } else if (mode == "exception") {
        std::thread([] { throw std::runtime_error("boom"); }).join();
    } else if (mode == "callback") {
        g_idle_add(throw_from_source, nullptr);
        g_main_context_iteration(nullptr, FALSE);
    } else if (mode == "segv") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (mode == "abort") {
        std::abort();
    }
    return 0;
}
