// The baked font set: Inter Regular and SemiBold and DejaVu Sans Mono, each
// with DejaVu Sans merged in for the symbols, Greek and Cyrillic that Inter
// lacks. ImGui 1.86 cannot scale fonts at run time, so every size the window
// uses is baked once into the atlas.
#pragma once

#include <span>

#include <imgui.h>

#include "app/theme.h"
#include "base/error.h"

namespace glimmerframe {

struct BakedSize {
    Face face;
    float size;
};
// Every (face, size) the window draws with. The first is ImGui's default font.
std::span<const BakedSize> baked_sizes();

// The codepoint ranges baked for every font (zero-terminated pairs).
const ImWchar* font_glyph_ranges();

// Adds the font set to `atlas` and builds it with the FreeType builder.
Status install_fonts(ImFontAtlas& atlas);

// Frees the atlas's own copies of its pixels (40 MB at 4096 wide) once the
// texture holds them. The fonts stay installed and drawable; nothing bakes
// them again unless install_fonts is called.
void release_font_pixels(ImFontAtlas& atlas);

// Whether install_fonts built `atlas` (and it is still the one in use).
bool fonts_installed_in(const ImFontAtlas& atlas);

// The baked font of this face nearest to `size` in the current context's
// atlas; ImGui's current font when the set was not installed there.
ImFont* font(Face face, float size);

}  // namespace glimmerframe
