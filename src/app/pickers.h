// The system's file and folder choosers: the desktop portal first, zenity
// when there is no portal. Both run on a thread of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/gui_context.h"

namespace glimmerframe {

struct ImagePick {
    std::string path;
    std::optional<std::string> message;  // set when the file can't be a background
};

// Absent when the user cancelled or no chooser could be shown.
std::optional<std::string> pick_captures_folder();
std::optional<ImagePick> pick_background_image(std::shared_ptr<GuiContext> context);

}  // namespace glimmerframe
