// The system's file chooser: the desktop portal's FileChooser on the
// session bus, and zenity when there is no portal. Each call blocks its
// thread until the user answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace glimmerframe {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

// Absent when the user cancelled or no chooser could be shown.
std::optional<std::string> choose_folder(const std::string& title);
std::optional<std::string> choose_file(const std::string& title, const std::vector<FileFilter>& filters);

// zenity's argument vector for these choices (it is given no title).
std::vector<std::string> zenity_arguments(bool folder, const std::vector<FileFilter>& filters);

}  // namespace glimmerframe
