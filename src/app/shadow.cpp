/*
 * Paints a soft shadow for a named ImGui window by stacking translucent rounded rectangles in a
 * second, input-less window, which is then ordered directly behind the first.
 */
#include "app/shadow.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui_internal.h>

namespace glimmerframe {

namespace {

constexpr ImGuiWindowFlags kShadowFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                          ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoBackground |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                          ImGuiWindowFlags_NoBringToFrontOnFocus;

// Stacked rounded rectangles from blur/2 outside the edge to blur/2 inside:
// where all overlap the shadow has its full alpha, fading to none outside.
void paint_blurred_rect(ImDrawList* dl, ImVec2 min, ImVec2 max, const ShadowLook& look) {
    // A blur of 15 gives 8 layers; at least one, so a blur of 0 does not divide by zero.
    const int layers = std::max(1, static_cast<int>(std::ceil(look.blur / 2)));
    const float whole = look.alpha / 255.0f;
    // Layers multiply what shows through, hence the root: alpha 96 over 8 layers needs about 0.057
    // each, drawn as 15 of 255.
    const float each = 1.0f - std::pow(1.0f - whole, 1.0f / static_cast<float>(layers));
    const ImU32 colour = IM_COL32(0, 0, 0, static_cast<int>(std::lround(each * 255)));
    for (int i = 0; i < layers; ++i) {
        // For blur 15 and no spread this runs from 6.56 down to -6.56.
        const float grow = look.spread + look.blur * (0.5f - (i + 0.5f) / static_cast<float>(layers));
        dl->AddRectFilled(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow), colour,
                          std::max(look.rounding + grow, 0.0f));
    }
}

}  // namespace

void cast_shadow(const char* window_name, const ShadowLook& look) {
    ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    if (!window || !window->Active || window->Hidden) return;
    const ImVec2 min(window->Pos.x + look.offset_x, window->Pos.y + look.offset_y);
    const ImVec2 max(min.x + window->Size.x, min.y + window->Size.y);
    // More than the outermost layer grows, so the window covers them all.
    const float reach = look.spread + look.blur;
    const std::string name = std::string(window_name) + "##shadow";
    ImGui::SetNextWindowPos(ImVec2(min.x - reach, min.y - reach));
    ImGui::SetNextWindowSize(ImVec2(max.x - min.x + 2 * reach, max.y - min.y + 2 * reach));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin(name.c_str(), nullptr, kShadowFlags);
    // Begin has already read both values, so they must not leak into later windows.
    ImGui::PopStyleVar(2);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRectFullScreen();
    paint_blurred_rect(dl, min, max, look);
    dl->PopClipRect();
    // Taken before End, which makes another window current.
    ImGuiWindow* shadow = ImGui::GetCurrentWindow();
    ImGui::End();
    ImGui::BringWindowToDisplayBehind(shadow, window);
}

}  // namespace glimmerframe
