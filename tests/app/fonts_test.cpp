// The baked font set covers the window's texts, Greek and Cyrillic names included.
#include "app/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::UiHarness;

std::vector<ImWchar> codepoints(const char* utf8) {
    std::vector<ImWchar> out;
    for (const char* p = utf8; *p;) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        if (c != ' ') out.push_back(static_cast<ImWchar>(c));
    }
    return out;
}

TEST(Fonts, EveryBakedFontHasTheWindowsGlyphs) {
    UiHarness ui;
    ui.frame();
    const char* texts[] = {
        "Searching for phones…", "Guide ›", "1080p · 30 fps", "×", "+12 dB", "PAIRED PHONES",
        "Γιώργος Παπαδόπουλος", "Телефон Андрея", "Ёжик Щука", "Zoë's Pixel", "Łódź Şişli", "→ ← ↑ ↓", "●",
    };
    for (const auto& b : baked_sizes()) {
        ImFont* f = font(b.face, b.size);
        ASSERT_EQ(f->FontSize, b.size);
        for (const char* t : texts)
            for (ImWchar c : codepoints(t))
                EXPECT_NE(f->FindGlyphNoFallback(c), nullptr)
                    << "U+" << std::hex << c << " missing in face " << static_cast<int>(b.face) << " size " << b.size;
    }
}

TEST(Fonts, FacesAndNearestSizes) {
    UiHarness ui;
    ui.frame();
    EXPECT_EQ(ImGui::GetFont(), font(Face::Regular, 14));  // the default is Body 14
    EXPECT_EQ(font(Face::Regular, 13.4f)->FontSize, 13);
    EXPECT_EQ(font(Face::Semibold, 100)->FontSize, 20);
    // Three distinct faces: SemiBold is wider than Regular, the monospace even.
    const float regular = font(Face::Regular, 13)->GetCharAdvance('n');
    const float semibold = font(Face::Semibold, 13)->GetCharAdvance('n');
    EXPECT_GT(semibold, regular);
    ImFont* mono = font(Face::Mono, 13);
    EXPECT_EQ(mono->GetCharAdvance('i'), mono->GetCharAdvance('W'));
    EXPECT_NE(font(Face::Regular, 13)->GetCharAdvance('i'), font(Face::Regular, 13)->GetCharAdvance('W'));
}

// The window frees the atlas's pixels once the texture holds them: the
// fonts stay installed (no second bake) and draw as before.
TEST(Fonts, ReleasedPixelsLeaveTheFontsInstalledAndDrawable) {
    ImFontAtlas atlas;
    ASSERT_TRUE(install_fonts(atlas).ok());
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);  // as the OpenGL back end reads it
    ASSERT_NE(pixels, nullptr);
    atlas.SetTexID(reinterpret_cast<ImTextureID>(7));
    const float advance = atlas.Fonts[0]->GetCharAdvance('W');

    release_font_pixels(atlas);
    EXPECT_EQ(atlas.TexPixelsRGBA32, nullptr);
    EXPECT_EQ(atlas.TexPixelsAlpha8, nullptr);
    EXPECT_TRUE(fonts_installed_in(atlas));

    ImGuiContext* context = ImGui::CreateContext(&atlas);
    ImGui::SetCurrentContext(context);
    ImGui::GetIO().DisplaySize = ImVec2(400, 300);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::NewFrame();
    EXPECT_EQ(font(Face::Mono, 44)->FontSize, 44);
    EXPECT_EQ(ImGui::GetFont()->GetCharAdvance('W'), advance);
    ImGui::Text("Телефон Андрея");
    ImGui::Render();
    const ImDrawData* draw = ImGui::GetDrawData();
    ASSERT_GT(draw->CmdListsCount, 0);
    EXPECT_EQ(draw->CmdLists[0]->CmdBuffer[0].TextureId, reinterpret_cast<ImTextureID>(7));
    ImGui::DestroyContext(context);
    EXPECT_EQ(atlas.TexPixelsAlpha8, nullptr) << "the fonts were baked again";
    // The shared atlas is the installed one again for the tests after this.
    ASSERT_TRUE(install_fonts(*testing::shared_font_atlas()).ok());
}

}  // namespace
}  // namespace glimmerframe
