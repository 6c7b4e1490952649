/*
 * Decodes half-block text into rows of dark and light modules, enlarges them into a greyscale
 * picture and hands that to zbarimg. The picture lives in a temporary file just for the length of
 * the scan.
 */
#include "helpers/qr_text.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/process.h"

namespace glimmerframe::testing {

void qr_drawing_to_pgm(const std::string& drawing, const std::string& path) {
    std::vector<std::vector<int>> modules;
    std::istringstream in(drawing);
    for (std::string l; std::getline(in, l);) {
        if (l.size() < 2) continue;
        std::vector<int> up, down;
        for (size_t i = 2; i < l.size();) {
            // A block character takes three bytes in UTF-8 and a space takes one, so the index
            // moves by the size of what was cut.
            std::string ch = l[i] == ' ' ? " " : l.substr(i, 3);
            i += ch.size();
            // One character holds two modules, one above the other: a full block lights both, the
            // upper half block lights this row alone, and a space lights neither.
            up.push_back(ch == "\u2588" || ch == "\u2580" ? 255 : 0);
            down.push_back(ch == "\u2588" || ch == "\u2584" ? 255 : 0);
        }
        modules.push_back(up);
        modules.push_back(down);
    }
    const int scale = 4;
    std::ofstream out(path, std::ios::binary);
    size_t width = modules.empty() ? 0 : modules[0].size() * scale;
    out << "P5\n" << width << " " << modules.size() * scale << "\n255\n";
    for (const auto& row : modules)
        for (int r = 0; r < scale; ++r)
            for (int v : row)
                for (int c = 0; c < scale; ++c) out.put(static_cast<char>(v));
}

std::string scan_qr_drawing(const std::string& drawing) {
    char tmpl[] = "/tmp/gf-qr-XXXXXX.pgm";
    // The 4 is the length of ".pgm", which mkstemps leaves in place after the random part.
    int fd = ::mkstemps(tmpl, 4);
    if (fd < 0) return {};
    ::close(fd);
    qr_drawing_to_pgm(drawing, tmpl);
    auto scan = run_program({"zbarimg", "--raw", "-q", tmpl}, std::chrono::seconds(20));
    std::remove(tmpl);
    if (!scan.ok() || scan->exit_status != 0) return {};
    std::string text = scan->out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace glimmerframe::testing
