#include "app/strip/strip_widgets.h"

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/paint.h"

namespace glimmerframe {

TileHit tile_hit(const Rect& r, ImGuiID id, bool clickable) {
    TileHit h{id};
    const ImRect bb(r.min, r.max);
    ImGui::KeepAliveID(id);
    if (!ImGui::ItemAdd(bb, id)) return h;
    if (clickable) {
        bool held = false;
        h.primary = ImGui::ButtonBehavior(bb, id, &h.hovered, &held);
        h.secondary = h.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
        // The GLFW back end indexes its key states by GLFW's key codes.
        h.shift_f10 = ImGui::GetCurrentContext()->NavId == id && ImGui::GetIO().KeyShift &&
                      ImGui::IsKeyPressed(GLFW_KEY_F10, false);
        ImGui::RenderNavHighlight(bb, id);
    } else {
        h.hovered = ImGui::IsMouseHoveringRect(bb.Min, bb.Max) && ImGui::IsWindowHovered();
    }
    hand_cursor_if(h.hovered && clickable);
    return h;
}

Color32 with_alpha(Color32 c, float factor) {
    c.a = static_cast<std::uint8_t>(std::lround(c.a * std::clamp(factor, 0.0f, 1.0f)));
    return c;
}

bool begin_tile_popup(const char* id, const Rect& tile, const TileHit& hit) {
    if (hit.primary) {
        if (ImGui::IsPopupOpen(id)) ImGui::ClosePopupToLevel(ImGui::GetCurrentContext()->BeginPopupStack.Size, true);
    } else if (hit.secondary || hit.shift_f10) {
        ImGui::OpenPopup(id);
    }
    ImGui::SetNextWindowPos(ImVec2(tile.min.x, tile.max.y + 4));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, palette::window_fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::surface_line.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 14.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
    const bool open = ImGui::BeginPopup(id);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    return open;
}

void end_tile_popup() { ImGui::EndPopup(); }

}  // namespace glimmerframe
