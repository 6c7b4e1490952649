// The window's dark theme: named colours, the response every helper returns,
// and the text, label and row helpers. Buttons and controls are in widgets.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <imgui.h>

namespace glimmerframe {

// 8-bit sRGB with alpha.
struct Color32 {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;

    ImU32 u32() const { return IM_COL32(r, g, b, a); }
    ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
    friend bool operator==(const Color32&, const Color32&) = default;
};

namespace palette {
inline constexpr Color32 text_light{245, 245, 247};
inline constexpr Color32 accent{255, 200, 0};
inline constexpr Color32 on_accent{20, 17, 0};
inline constexpr Color32 text_muted{161, 161, 168};
inline constexpr Color32 text_dim{138, 138, 144};
inline constexpr Color32 ok_green{34, 197, 94};
inline constexpr Color32 warn_amber{245, 158, 11};
inline constexpr Color32 error_red{239, 68, 68};
inline constexpr Color32 border_subtle{44, 44, 48};
inline constexpr Color32 chip_fill{28, 27, 32};
inline constexpr Color32 chip_active_fill{43, 38, 19};
inline constexpr Color32 chip_idle_fill{24, 24, 26};
inline constexpr Color32 slider_track{59, 59, 59};
inline constexpr Color32 icon_button_fill{18, 18, 20};
inline constexpr Color32 icon_button_hover{38, 37, 43};
inline constexpr Color32 surface_line{35, 35, 39};
inline constexpr Color32 segment_text{211, 211, 215};
inline constexpr Color32 panel_fill{14, 14, 16};
inline constexpr Color32 window_fill{20, 20, 22};
}  // namespace palette

// Screen rectangle in points.
struct Rect {
    ImVec2 min, max;

    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    ImVec2 center() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
    bool contains(ImVec2 p) const { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
};

// What one control did in this frame.
struct Response {
    bool hovered = false;
    bool clicked = false;  // primary button released on it, or keyboard activation
    bool changed = false;
    bool drag_stopped = false;
    Rect rect;
};

// The two faces helpers draw with; Regular is the default proportional family.
enum class Face { Regular, Semibold, Mono };

// A text with its face and colour; no size of its own (it takes the context's).
struct RichText {
    std::string text;
    Face face = Face::Regular;
    Color32 colour = palette::text_light;
};

// Size at which helpers lay out and paint their own texts.
inline constexpr float kHelperTextSize = 14.0f;

RichText semibold_text(std::string_view text);
RichText semibold_text_owned(std::string&& text);

// Adds a rich text as a label at the context's font size.
void label(const RichText& text);
// Adds a label in the given face, size and colour.
void label(std::string_view text, Face face, float size, Color32 colour);
// The same, wrapped at `width` (its own width when it fits); callers pass
// available_width() to wrap at the column's edge.
void wrapped_label(std::string_view text, Face face, float size, Color32 colour, float width);

void section_caption(std::string_view text);
void dot_then_label(Color32 colour, std::string_view text);
void label_then_dot(Color32 colour, std::string_view text);
void label_value_row(std::string_view label_text, std::string_view value);
// `content` adds its controls right to left; the first sits at the right edge.
void setting_row(std::string_view label_text, const std::function<void()>& content);
void slider_end_labels(std::string_view left, std::string_view right);
void divider();

// Full Unicode upper-casing, as section captions show their text.
std::string to_upper_unicode(std::string_view text);

// Knob travel time of toggle_switch, in seconds.
inline constexpr float kAnimationTime = 1.0f / 12.0f;

}  // namespace glimmerframe
