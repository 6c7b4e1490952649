// Soft shadows under floating windows and pop-ups, which ImGui 1.86 does
// not draw: a window of their own, kept just behind the one they belong to.
#pragma once

#include <cstdint>

#include <imgui.h>

namespace glimmerframe {

struct ShadowLook {
    float offset_x = 0, offset_y = 0;
    float blur = 0;
    float spread = 0;
    std::uint8_t alpha = 0;  // of black, where the shadow is whole
    float rounding = 0;      // of the window that casts it
};

inline constexpr ShadowLook kWindowShadow{10, 20, 15, 0, 96, 14};
inline constexpr ShadowLook kPopupShadow{0, 8, 24, 0, 140, 10};

// Call after End() of the top-level window `window_name` (a fixed name) in
// the same frame; nothing when it was not drawn.
void cast_shadow(const char* window_name, const ShadowLook& look);

}  // namespace glimmerframe
