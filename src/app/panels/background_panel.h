// The Background section of the effects tab: off, blur with its strength,
// the built-in pictures with their thumbnails, and a picture of the user's
// own chosen on a thread of its own.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/background_job.h"
#include "app/gui_context.h"
#include "app/pickers.h"
#include "records/effects.h"

namespace glimmerframe {

struct App;

using ImagePicker = std::function<std::optional<ImagePick>(std::shared_ptr<GuiContext>)>;

// The background panel's thumbnails, texts, chooser thread and memories.
struct BackgroundPanelState {
    std::array<std::optional<TextureHandle>, 5> builtin_thumbnails;  // kBuiltinBackgrounds order
    std::optional<std::pair<std::uint32_t, std::uint32_t>> thumbnail_size;
    std::optional<std::string> own_picture;   // offered as "Your image"
    std::optional<std::string> last_picture;  // restored by a switch back to Image
    float last_blur_strength = 0.6f;          // restored by a switch back to Blur
    std::optional<std::string> picker_error;
    std::optional<BackgroundJob<std::optional<ImagePick>>> image_picker;
    // The chooser run by "Choose image…"; tests put their own here.
    ImagePicker pick_image = pick_background_image;
};

// One tile of the Image mode, rebuilt every frame.
struct BackgroundChoice {
    std::optional<TextureHandle> thumbnail;
    std::string label;
    std::string value;  // the Image path it stands for
};

inline constexpr const char* kBadFileNameText =
    "That file's name has characters this app can't use. Rename it and try again.";

// Thumbnail height for an output aspect ratio: 192 wide, 2 to 768 high.
std::uint32_t background_thumbnail_height(float aspect);

// The five built-ins, then "Your image" when there is one.
std::vector<BackgroundChoice> background_choices(const BackgroundPanelState& state);

// The picker's result once its thread has ended; the background in force
// changes only for a usable path.
void collect_image_pick(App& app, const Effects& current);

// Puts a new background in force with the look and adjustments kept, and saves.
void set_background(const Effects& current, App& app, Background background);

// The section, drawn by the effects tab; `aspect` is the output's.
void background_section(App& app, const Effects& current, float aspect);

}  // namespace glimmerframe
