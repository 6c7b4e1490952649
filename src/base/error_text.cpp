/*
 * Lays out an error chain as the multi-line text for a program's end, the outermost message first
 * and its causes below.
 */
#include "base/error_text.h"

#include <cstdio>

namespace glimmerframe {

std::string error_long_form(const Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: " + error.text();
    if (chain.size() > 1) {
        out += "\n\nCaused by:";
        if (chain.size() == 2) {
            out += "\n    " + chain[1];
        } else {
            for (size_t i = 1; i < chain.size(); ++i) {
                char num[32];
                // chain[0] is already the headline, so the numbers lag by one: chain[1] is printed
                // as cause 0.
                std::snprintf(num, sizeof num, "%5zu", i - 1);
                out += std::string("\n") + num + ": " + chain[i];
            }
        }
    }
    return out + "\n";
}

}  // namespace glimmerframe
