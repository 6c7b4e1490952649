/*
 * Turns a path into an absolute one without throwing, and hands such a path to xdg-open in a
 * detached process.
 */
#include "app/strip/file_programs.h"

#include "base/process.h"

namespace glimmerframe {

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::absolute(path, ec);
    return ec ? path : out;
}

void open_with_xdg_open(const std::filesystem::path& path) {
    (void)spawn_detached({"xdg-open", absolute_path(path).string()});
}

}  // namespace glimmerframe
