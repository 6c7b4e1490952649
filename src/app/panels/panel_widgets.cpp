#include "app/panels/panel_widgets.h"

#include <imgui_internal.h>

#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/ui_probe.h"

namespace glimmerframe {

void wrapped_label(std::string_view text, float size, Color32 colour) {
    ImGui::PushFont(font(Face::Regular, size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
    ImGui::PushTextWrapPos(0.0f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    const ImVec2 end = ImGui::GetItemRectMax();
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    probe_report(ProbedWidget{"wrapped_label", WidgetKind::Label, std::string(text), {}, {}, !items_disabled(),
                              Rect{at, end}});
}

void vertical_space(float points) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points - ImGui::GetStyle().ItemSpacing.y);
}

ClickArea click_area(const Rect& rect, ImGuiID id) {
    ClickArea area;
    ImGui::KeepAliveID(id);
    const ImRect bb(rect.min, rect.max);
    if (ImGui::ItemAdd(bb, id)) {
        area.clicked = ImGui::ButtonBehavior(bb, id, &area.hovered, &area.held);
        ImGui::RenderNavHighlight(bb, id);
    }
    return area;
}

}  // namespace glimmerframe
