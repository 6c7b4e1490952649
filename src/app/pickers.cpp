#include "app/pickers.h"

#include <fmt/format.h>

#include "app/file_chooser.h"
#include "media/picture.h"

namespace glimmerframe {

namespace {

constexpr std::uint64_t kMaxBackgroundSide = 12000;

// Checked from the header alone: a background is never decoded here.
std::optional<std::string> background_refusal(const std::string& path) {
    auto size = read_picture_header(path);
    if (!size.ok()) return "Couldn't open that image. Try a PNG or JPEG.";
    if (size->width > kMaxBackgroundSide || size->height > kMaxBackgroundSide)
        return fmt::format("That image is too large (over {} pixels wide or tall).", kMaxBackgroundSide);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> pick_captures_folder() { return choose_folder("Save captures to"); }

std::optional<ImagePick> pick_background_image(std::shared_ptr<GuiContext> context) {
    std::optional<ImagePick> pick;
    if (auto path = choose_file("", {FileFilter{"Images", {"png", "jpg", "jpeg"}}})) {
        auto message = background_refusal(*path);
        pick = ImagePick{std::move(*path), std::move(message)};
    }
    // The window collects the result in its next frame.
    if (context) context->request_repaint();
    return pick;
}

}  // namespace glimmerframe
