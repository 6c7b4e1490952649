/*
 * Computes a pop-up's rectangle from its control, content size and the window's bounds, and hands
 * it to ImGui for the next window. The size comes from what the previous frame drew, so lookup and
 * placement come before the window's Begin, and the probe report inside it. With no earlier frame,
 * at_least stands in for the measured size.
 */
#include "app/popup_place.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "app/ui_probe.h"

namespace glimmerframe {

PopupSpot place_popup(const PopupAnchor& anchor, ImVec2 size, const Rect& bounds, float scrollbar) {
    const float below_top = anchor.control.max.y + anchor.gap;
    const float above_bottom = anchor.control.min.y - anchor.gap;
    const float room_below = std::max(bounds.max.y - below_top, 0.0f);
    const float room_above = std::max(above_bottom - bounds.min.y, 0.0f);
    const bool below_first = anchor.side == PopupSide::Below;

    PopupSpot spot;
    float top = 0, height = size.y;
    auto place_below = [&] { top = below_top; };
    auto place_above = [&] { top = above_bottom - height; };
    // With bounds 0 to 600, a control from 500 to 530 and a gap of 4, there is room for 66 below
    // and 496 above. A height of 200 goes above with its top at 296; a height of 550 fits neither
    // side and scrolls at 496.
    if ((below_first ? room_below : room_above) >= size.y) {
        below_first ? place_below() : place_above();
    } else if ((below_first ? room_above : room_below) >= size.y) {
        below_first ? place_above() : place_below();
    } else {
        spot.scrolls = true;
        // A tie goes to the side tried first, hence >= in one case and > in the other.
        const bool below = below_first ? room_below >= room_above : room_below > room_above;
        height = below ? room_below : room_above;
        below ? place_below() : place_above();
    }
    // The outer max wins, so a pop-up larger than the bounds keeps its top in view; left follows
    // the same rule.
    top = std::max(std::min(top, bounds.max.y - height), bounds.min.y);

    // The scrollbar is added before the pivot is applied, so a right-aligned pop-up still ends at
    // anchor.x.
    const float width = size.x + (spot.scrolls ? scrollbar : 0.0f);
    float left = anchor.x - anchor.pivot_x * width;
    left = std::max(std::min(left, bounds.max.x - width), bounds.min.x);
    spot.rect = Rect{ImVec2(left, top), ImVec2(left + width, top + height)};
    return spot;
}

PopupSpot place_next_popup(const ImGuiWindow* last, const PopupAnchor& anchor, float width, ImVec2 at_least) {
    ImVec2 size = at_least;
    // The content's extent as last drawn, whatever part of it was scrolled into view.
    const bool measured = last != nullptr;
    if (measured) {
        const ImVec2 reach(std::max(last->DC.CursorMaxPos.x, last->DC.IdealMaxPos.x),
                           std::max(last->DC.CursorMaxPos.y, last->DC.IdealMaxPos.y));
        // Start and reach both move with the scroll, so their difference does not; the start lies
        // inside the padding, which is added for both sides.
        size.x = std::max(size.x, std::floor(reach.x - last->DC.CursorStartPos.x) + 2 * last->WindowPadding.x);
        size.y = std::max(size.y, std::floor(reach.y - last->DC.CursorStartPos.y) + 2 * last->WindowPadding.y);
    }
    if (width > 0) size.x = width;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const Rect bounds{viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y)};
    const PopupSpot spot = place_popup(anchor, size, bounds, ImGui::GetStyle().ScrollbarSize);
    ImGui::SetNextWindowPos(spot.rect.min);
    // Not drawn yet: the toolkit sizes it to its content and keeps it hidden
    // for that first frame.
    if (measured)
        ImGui::SetNextWindowSize(ImVec2(spot.rect.width(), spot.rect.height()));
    else if (width > 0)
        ImGui::SetNextWindowSize(ImVec2(width, 0));
    return spot;
}

const ImGuiWindow* popup_window(ImGuiID id) {
    char name[20];
    std::snprintf(name, sizeof name, "##Popup_%08x", id);  // the toolkit's own naming
    return ImGui::FindWindowByName(name);
}

void report_popup_frame(const char* name) {
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    probe_report(ProbedWidget{"popup", WidgetKind::Frame, name, {}, {}, true,
                              Rect{pos, ImVec2(pos.x + size.x, pos.y + size.y)}, ImGui::GetCurrentWindow()->ID});
}

}  // namespace glimmerframe
