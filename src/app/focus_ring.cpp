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

namespace {

// ImGui focuses a child area as a whole when the keys move into it; its
// contents may reach its edges.
bool focused_item_is_area() {
    const ImGuiContext& g = *GImGui;
    for (const ImGuiWindow* child : g.NavWindow->DC.ChildWindows)
        if (child->ChildId == g.NavId) return true;
    return false;
}

}  // namespace

void paint_focus_ring(bool shown) {
    if (!shown) return;
    const std::optional<Rect> item = focused_item_rect();
    if (!item) return;
    // Around an area the ring keeps further out with tighter corners, so
    // that its corners do not cut across the labels in the area's corners.
    const bool area = focused_item_is_area();
    const float grow = area ? 5.0f : 2.0f, radius = area ? 6.0f : 12.0f;
    const Rect ring{ImVec2(item->min.x - grow, item->min.y - grow), ImVec2(item->max.x + grow, item->max.y + grow)};
    ImGui::GetForegroundDrawList()->AddRect(ring.min, ring.max, palette::accent.u32(), radius, 0, 2.0f);
    probe_report(ProbedWidget{"focus_ring", WidgetKind::Frame, "", {}, {}, true, ring});
}

}  // namespace glimmerframe
