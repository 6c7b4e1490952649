/*
 * Small helpers for widgets that draw their own text: measuring, shortening, painting, ids and
 * hover feedback. Measuring and painting ask for the same face and size, so a measured width holds
 * for the painted text.
 */
#include "app/paint.h"

#include <imgui_internal.h>

#include "app/fonts.h"

namespace glimmerframe {

Color32 faded(Color32 c) {
    const float alpha = ImGui::GetStyle().Alpha;
    // Adding 0.5 rounds to nearest: 255 at half opacity becomes 128.
    c.a = static_cast<std::uint8_t>(c.a * alpha + 0.5f);
    return c;
}

ImVec2 text_size(std::string_view text, Face face, float size) {
    ImFont* f = font(face, size);
    return f->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

std::string fitted_text(const std::string& text, Face face, float size, float width) {
    if (text_size(text, face, size).x <= width) return text;
    std::string cut = text;
    while (!cut.empty()) {
        // Steps back over UTF-8 continuation bytes, so a whole character goes at a time. If
        // nothing fits, the ellipsis alone is returned, even when it is wider than `width`.
        std::size_t end = cut.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
        cut.resize(end);
        if (text_size(cut + "…", face, size).x <= width) break;
    }
    return cut + "…";
}

void paint_text(ImDrawList* painter, ImVec2 pos, std::string_view text, Face face, float size, Color32 colour) {
    painter->AddText(font(face, size), size, pos, col(colour), text.data(), text.data() + text.size());
}

ImGuiID id_from_text(std::string_view text) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Seeded with the enclosing id, so equal texts in different id scopes get different ids.
    return ImHashData(text.data(), text.size(), window->IDStack.back());
}

bool items_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

void hand_cursor_if(bool hovered) {
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// Shows the tooltip unconditionally; the caller checks for hovering first.
void hover_tooltip(std::string_view text) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
}

}  // namespace glimmerframe
