// The capture tile's menu: Open, Show in folder, Delete (to the Trash).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/strip/strip.h"

namespace glimmerframe {

// "file://" and the path's UTF-8 bytes, all but A-Z a-z 0-9 - . / _ ~ as %XX.
std::string file_uri(const std::filesystem::path& path);

// dbus-send's arguments for the file manager's ShowItems call, waiting for
// its answer so that a missing file manager gives a failing exit status.
std::vector<std::string> show_items_command(const std::filesystem::path& path);
std::vector<std::string> trash_command(const std::filesystem::path& path);

// Shows the file selected in the file manager, or opens its folder.
void show_in_folder(const std::filesystem::path& path);
// Moves the file to the Trash and posts the outcome; never deletes for good.
void delete_capture(const std::filesystem::path& path, StripState& strip, const std::string& name);

// The menu's contents, drawn inside the tile's popup.
void capture_tile_menu(const std::filesystem::path& path, StripState& strip, const std::string& name);

}  // namespace glimmerframe
