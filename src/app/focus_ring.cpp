#include "app/focus_ring.h"

#include <imgui_internal.h>

#include "app/ui_probe.h"

namespace glimmerframe {

std::optional<Rect> focused_item_rect() {
    ImGuiContext& g = *GImGui;
    if (g.NavId == 0 || !g.NavIdIsAlive || !g.NavWindow || !g.NavWindow->WasActive) return std::nullopt;
    // NavRectRel is relative to where the window's content starts (its
    // position plus padding, less the scroll), not to the window's position.
    const ImRect r = ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
    if (r.Min.x > r.Max.x) return std::nullopt;
    return Rect{r.Min, r.Max};
}

void paint_focus_ring(bool shown) {
    if (!shown) return;
    const std::optional<Rect> item = focused_item_rect();
    if (!item) return;
    const Rect ring{ImVec2(item->min.x - 2, item->min.y - 2), ImVec2(item->max.x + 2, item->max.y + 2)};
    ImGui::GetForegroundDrawList()->AddRect(ring.min, ring.max, palette::accent.u32(), 12.0f, 0, 2.0f);
    probe_report(ProbedWidget{"focus_ring", WidgetKind::Frame, "", {}, {}, true, ring});
}

}  // namespace glimmerframe
