#include "app/pickers.h"

namespace glimmerframe {

std::optional<std::string> pick_captures_folder() { return std::nullopt; }

std::optional<ImagePick> pick_background_image(std::shared_ptr<GuiContext> context) {
    if (context) context->request_repaint();
    return std::nullopt;
}

}  // namespace glimmerframe
