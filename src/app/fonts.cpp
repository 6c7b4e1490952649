/*
 * Fills an ImGui font atlas with one font per face and size in a fixed table, then finds them
 * again by face and size. install_fonts comes first: it records the atlas and its font pointers in
 * a global that the lookups read. Drawing code then asks font() for a size and gets the closest
 * baked one.
 */
#include "app/fonts.h"

#include <cmath>
#include <vector>

#include <imgui_freetype.h>

#include "base/assets.h"

GF_DECLARE_ASSET(fonts_Inter_Regular_otf)
GF_DECLARE_ASSET(fonts_Inter_SemiBold_otf)
GF_DECLARE_ASSET(fonts_DejaVuSans_ttf)
GF_DECLARE_ASSET(fonts_DejaVuSansMono_ttf)

namespace glimmerframe {

namespace {

// Body 14 first: it becomes ImGui's default font.
constexpr BakedSize kSizes[] = {
    {Face::Regular, 14},   {Face::Regular, 11},   {Face::Regular, 11.5f}, {Face::Regular, 12},
    {Face::Regular, 13},   {Face::Regular, 15},   {Face::Regular, 16},    {Face::Regular, 18},
    {Face::Regular, 20},   {Face::Regular, 24},   {Face::Semibold, 11.5f}, {Face::Semibold, 12},
    {Face::Semibold, 13},  {Face::Semibold, 14},  {Face::Semibold, 15},   {Face::Semibold, 16},
    {Face::Semibold, 18},  {Face::Semibold, 20},  {Face::Mono, 11.5f},    {Face::Mono, 13},
    {Face::Mono, 44},
};

// Latin with its extensions, Greek, Cyrillic, punctuation ("…", "›", "·"),
// currency, letter-like symbols, arrows, maths ("×", "−") and geometric shapes.
constexpr ImWchar kRanges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2000, 0x206F, 0x20A0, 0x20CF,
    0x2100, 0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x25A0, 0x25FF, 0xFFFD, 0xFFFD, 0,
};

// Pairs each table entry with its font. The pointers belong to the atlas and die with its fonts,
// so both fields are replaced together.
struct Installed {
    ImFontAtlas* atlas = nullptr;
    std::vector<std::pair<BakedSize, ImFont*>> fonts;
};
Installed g_installed;  // GUI thread only

// Builds one font from two files. The merge must directly follow the main font, because MergeMode
// adds glyphs to the last font in the atlas; codepoints the main file already supplied keep its
// glyph. Returns null when either file fails to load.
ImFont* add_face(ImFontAtlas& atlas, std::span<const unsigned char> main,
                 std::span<const unsigned char> fallback, float size) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes are linked into the program
    // ImGui only reads the data; its API is not const-correct.
    ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(main.data()),
                                           static_cast<int>(main.size()), size, &cfg, kRanges);
    if (!f) return nullptr;
    ImFontConfig merge;
    merge.FontDataOwnedByAtlas = false;
    merge.MergeMode = true;
    if (!atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(fallback.data()),
                                    static_cast<int>(fallback.size()), size, &merge, kRanges))
        return nullptr;
    return f;
}

}  // namespace

std::span<const BakedSize> baked_sizes() { return kSizes; }

const ImWchar* font_glyph_ranges() { return kRanges; }

Status install_fonts(ImFontAtlas& atlas) {
    const auto regular = GF_ASSET(fonts_Inter_Regular_otf);
    const auto semibold = GF_ASSET(fonts_Inter_SemiBold_otf);
    const auto sans = GF_ASSET(fonts_DejaVuSans_ttf);
    const auto mono = GF_ASSET(fonts_DejaVuSansMono_ttf);

    // Destroys the fonts of an earlier call too, so pointers handed out before it are no longer
    // valid.
    atlas.Clear();
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.TexDesiredWidth = 4096;
    Installed installed{&atlas, {}};
    for (const auto& b : kSizes) {
        const auto main = b.face == Face::Regular ? regular : b.face == Face::Semibold ? semibold : mono;
        ImFont* f = add_face(atlas, main, sans, b.size);
        if (!f) return Error::message("cannot load the window's fonts");
        installed.fonts.emplace_back(b, f);
    }
    if (!atlas.Build()) return Error::message("cannot build the window's font atlas");
    g_installed = std::move(installed);
    return {};
}

void release_font_pixels(ImFontAtlas& atlas) { atlas.ClearTexData(); }

bool fonts_installed_in(const ImFontAtlas& atlas) { return g_installed.atlas == &atlas && atlas.IsBuilt(); }

// Searches the entries of one face. For Regular at 14.5, both 14 and 15 are 0.5 away and the
// strict comparison keeps 14, the earlier in the table; Mono at 20 gives 13, since its gap of 7
// beats 8.5 for 11.5 and 24 for 44.
ImFont* font(Face face, float size) {
    ImFont* best = nullptr;
    float best_gap = 0;
    if (ImGui::GetCurrentContext() && ImGui::GetIO().Fonts == g_installed.atlas) {
        for (const auto& [b, f] : g_installed.fonts) {
            if (b.face != face) continue;
            const float gap = std::fabs(b.size - size);
            if (!best || gap < best_gap) {
                best = f;
                best_gap = gap;
            }
        }
    }
    return best ? best : ImGui::GetFont();
}

}  // namespace glimmerframe
