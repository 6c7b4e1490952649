#include "helpers/peak_memory.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace glimmerframe::testing {

bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

static std::uint64_t status_bytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;  // in kB
    }
    return 0;
}

std::uint64_t peak_rss_bytes() { return status_bytes("VmHWM:"); }

std::uint64_t rss_bytes() { return status_bytes("VmRSS:"); }

std::uint64_t anon_rss_bytes() { return status_bytes("RssAnon:"); }

std::uint64_t file_rss_bytes() { return status_bytes("RssFile:"); }

MallocFigures malloc_figures() {
    const struct mallinfo2 info = mallinfo2();
    MallocFigures figures;
    figures.in_use = info.uordblks + info.hblkhd;
    figures.held = info.arena + info.hblkhd;
    // malloc_info writes one <heap nr=...> element per arena.
    char* text = nullptr;
    std::size_t size = 0;
    if (std::FILE* out = open_memstream(&text, &size)) {
        malloc_info(0, out);
        std::fclose(out);
        for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
            rest.remove_prefix(rest.find("<heap nr=") + 1);
            ++figures.arenas;
        }
        std::free(text);
    }
    return figures;
}

}  // namespace glimmerframe::testing
