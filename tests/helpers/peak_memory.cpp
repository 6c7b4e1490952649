/*
 * Reads this process's memory figures from /proc and restarts the kernel's peak counter; a test
 * resets first, does its work, then reads the peak.
 */
#include "helpers/peak_memory.h"

#include <fstream>
#include <string>

namespace glimmerframe::testing {

bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // Forces the write now, so that a kernel refusal shows in the stream state.
    out.flush();
    return static_cast<bool>(out);
}

namespace {

std::uint64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        // "VmRSS:   2048 kB" gives 2,097,152: stoull skips the padding and stops at the unit.
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;  // in kB
    }
    return 0;
}

}  // namespace

std::uint64_t peak_rss_bytes() { return status_kb("VmHWM"); }

std::uint64_t current_rss_bytes() { return status_kb("VmRSS"); }

}  // namespace glimmerframe::testing
