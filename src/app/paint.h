// Small painting and identity helpers shared by the theme's helpers.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "app/theme.h"

namespace glimmerframe {

// The colour with ImGui's current style alpha applied (BeginDisabled fades it).
Color32 faded(Color32 c);
inline ImU32 col(Color32 c) { return faded(c).u32(); }

// Size of one line of text in a face and size.
ImVec2 text_size(std::string_view text, Face face, float size);
// The text cut to `width` and ended with "…" when it is wider (just "…"
// when nothing of it fits).
std::string fitted_text(const std::string& text, Face face, float size, float width);
// Paints one line of text with its top-left corner at `pos`; the text is not
// parsed for format directives or ID markers.
void paint_text(ImDrawList* painter, ImVec2 pos, std::string_view text, Face face, float size, Color32 colour);

// An ID from a text's bytes within the current ID scope; unlike ImGui's own
// string IDs it gives "##" and "###" no meaning.
ImGuiID id_from_text(std::string_view text);

// Whether items are currently disabled (inside BeginDisabled).
bool items_disabled();

// Sets the pointing-hand cursor while `hovered`.
void hand_cursor_if(bool hovered);

// Shows `text` as the hover tooltip.
void hover_tooltip(std::string_view text);

}  // namespace glimmerframe
