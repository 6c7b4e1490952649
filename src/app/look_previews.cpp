/*
 * Renders the same small thumbnail once per look and keeps the results as textures.
 * update_look_previews compares the thumbnail's sequence number and the effects with those of the
 * last build, and does the work only when one differs.
 */
#include "app/look_previews.h"

#include "media/effects.h"

namespace glimmerframe {
namespace {

// Must keep the order of kPreviewLooks, since one index picks both: index 3 is "bw" here and
// Look::BlackWhite there.
constexpr const char* kShortNames[kPreviewLookCount] = {"none", "warm", "cool", "bw", "vivid", "studio", "fade"};

}  // namespace

std::string look_texture_name(std::size_t index) { return std::string("look-") + kShortNames[index]; }

// With the background fixed, changing it leaves the key equal and triggers no rebuild.
Effects look_preview_key(const Effects& current) {
    Effects key = current;
    key.background = Background::Off{};
    return key;
}

bool look_previews_need_rebuild(const LookPreviews& previews, const PreviewFrame& thumbnail, const Effects& key) {
    if (previews.seq == thumbnail.seq && previews.made_with == key) return false;
    if (thumbnail.width == 0 || thumbnail.height == 0) return false;
    // YUY2 takes two bytes a pixel, so 160 by 90 needs 28,800 bytes. The product is computed in 64
    // bits to keep large sizes from wrapping.
    return thumbnail.bytes.size() >= std::uint64_t{thumbnail.width} * thumbnail.height * 2;
}

RgbaImage look_preview_image(const PreviewFrame& thumbnail, const Effects& key, Look look) {
    // The tables are applied in place, so each look starts from its own copy of the shared
    // thumbnail.
    std::vector<std::uint8_t> copy = thumbnail.bytes;
    Effects effects = key;
    effects.look = look;
    const EffectTables tables = build_effect_tables(effects);
    if (!tables.identity) apply_effect_tables(tables, copy);
    return RgbaImage{thumbnail.width, thumbnail.height, yuy2_to_rgba(copy, thumbnail.width, thumbnail.height)};
}

void update_look_previews(LookPreviews& previews, GuiContext& context,
                          const std::shared_ptr<const PreviewFrame>& thumbnail, const Effects& current) {
    if (!thumbnail) return;
    const Effects key = look_preview_key(current);
    if (!look_previews_need_rebuild(previews, *thumbnail, key)) return;
    for (std::size_t i = 0; i < kPreviewLookCount; ++i) {
        RgbaImage image = look_preview_image(*thumbnail, key, kPreviewLooks[i]);
        auto& slot = previews.textures[i];
        if (!slot)
            slot = context.load_texture(look_texture_name(i), image);
        else
            context.replace_texture(*slot, image);
    }
    // Recorded after all the textures are done, which makes the next call with the same input
    // return early.
    previews.seq = thumbnail->seq;
    previews.made_with = key;
}

}  // namespace glimmerframe
