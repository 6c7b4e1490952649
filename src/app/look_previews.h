// The seven look thumbnails of the looks panel, made from the media
// pipeline's small YUY2 thumbnail and rebuilt only when a new thumbnail
// arrives or the adjustments or the look change.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/gui_context.h"
#include "media/preview_slot.h"
#include "records/effects.h"

namespace glimmerframe {

inline constexpr std::size_t kPreviewLookCount = 7;
// Preview order: none, warm, cool, black_white, vivid, studio, fade.
inline constexpr std::array<Look, kPreviewLookCount> kPreviewLooks = {
    Look::None, Look::Warm, Look::Cool, Look::BlackWhite, Look::Vivid, Look::Studio, Look::Fade};

struct LookPreviews {
    std::optional<std::uint64_t> seq;  // of the thumbnail they were made from
    std::array<std::optional<TextureHandle>, kPreviewLookCount> textures;
    std::optional<Effects> made_with;        // the preview key
    std::optional<Effects> pending_effects;  // left by the looks tab while a slider is dragged
    bool looks_panel_shown = false;          // set by that tab whenever it draws
};

// "look-none", "look-warm", ... "look-bw", ... by preview index.
std::string look_texture_name(std::size_t index);

// The effects the previews show: `current` with its background off.
Effects look_preview_key(const Effects& current);

// Whether the previews must be made again from `thumbnail` with `key`: not
// when they already were, nor when the thumbnail is empty or short.
bool look_previews_need_rebuild(const LookPreviews& previews, const PreviewFrame& thumbnail, const Effects& key);

// The thumbnail through `key` with `look`, as RGBA.
RgbaImage look_preview_image(const PreviewFrame& thumbnail, const Effects& key, Look look);

// The update's step: rebuilds the seven textures when needed.
void update_look_previews(LookPreviews& previews, GuiContext& context,
                          const std::shared_ptr<const PreviewFrame>& thumbnail, const Effects& current);

}  // namespace glimmerframe
