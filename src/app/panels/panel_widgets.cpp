/*
 * Places exact gaps and turns plain rectangles into ImGui buttons.
 */
#include "app/panels/panel_widgets.h"

#include <imgui_internal.h>

#include "app/focus_order.h"
#include "app/layout.h"

namespace glimmerframe {

void vertical_space(float points) {
    // ImGui has already added the item spacing after the previous item, so it is taken off again:
    // 4 points with a spacing of 8 move the cursor up by 4.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points - ImGui::GetStyle().ItemSpacing.y);
}

ClickArea click_area(const Rect& rect, ImGuiID id) {
    ClickArea area;
    ImGui::KeepAliveID(id);
    const ImRect bb(rect.min, rect.max);
    if (add_control_item(bb, id)) {
        area.clicked = ImGui::ButtonBehavior(bb, id, &area.hovered, &area.held);
        ImGui::RenderNavHighlight(bb, id);
    }
    return area;
}

}  // namespace glimmerframe
