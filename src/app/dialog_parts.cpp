/*
 * Draws the small building blocks of dialogs straight onto the current ImGui window, at its cursor
 * and within its available width. The two containers, framed_box and centred_column, take the
 * contents as a callback and narrow the window's content region while it runs, so that rows and
 * wrapped texts inside stop at the right edge. centred_column also keeps its body's height in the
 * window's state storage from one frame to the next.
 */
#include "app/dialog_parts.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <imgui_internal.h>

#include "app/focus_order.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/ui_probe.h"

namespace glimmerframe {

void gap(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void centred_label(std::string_view text, Face face, float size, Color32 colour) {
    const float w = text_size(text, face, size).x;
    // Text wider than the space starts at the left edge rather than moving past it. With 300
    // available and 100 of text the shift is 100.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (available_width() - w) * 0.5f));
    label(text, face, size, colour);
}

Response link_text(std::string_view text, float size, Color32 colour) {
    const Rect r = place(text_size(text, Face::Regular, size));
    const ImGuiID id = id_from_text(text);
    ImGui::KeepAliveID(id);
    const ImRect bb(r.min, r.max);
    Response resp;
    resp.rect = r;
    // When clipped, the link takes no input, and the response keeps its rectangle with both flags
    // false.
    if (add_control_item(bb, id)) {
        bool held = false;
        resp.clicked = ImGui::ButtonBehavior(bb, id, &resp.hovered, &held);
        ImGui::RenderNavHighlight(bb, id);
    }
    hand_cursor_if(resp.hovered);
    paint_text(ImGui::GetWindowDrawList(), r.min, text, Face::Regular, size, resp.hovered ? palette::text_light : colour);
    probe_report(ProbedWidget{"link_text", WidgetKind::Button, std::string(text), {}, {}, !items_disabled(), r, id});
    return resp;
}

void spinner(float side) {
    const Rect r = place(ImVec2(side, side));
    ImGui::ItemAdd(ImRect(r.min, r.max), 0);
    // The stroke is 2 wide, so a side of 14 gives a radius of 5.5 and an outer edge at 6.5, just
    // inside the square.
    const float radius = side * 0.5f - 1.5f;
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Three quarters of a circle, turning 6 radians a second, or about once a second.
    dl->PathArcTo(r.center(), radius, start, start + IM_PI * 1.5f, 24);
    dl->PathStroke(col(palette::text_muted), 0, 2.0f);
    probe_report(ProbedWidget{"spinner", WidgetKind::Label, "", {}, {}, !items_disabled(), r});
}

void framed_box(std::string_view id, const BoxStyle& style, const std::function<void()>& body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = available_width();
    // The frame's height is known after the body has run, yet it must lie underneath. The body
    // goes to channel 1, the frame later to channel 0, and the merge puts them in that order.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::PushID(id_from_text(id));
    ImGui::SetCursorScreenPos(ImVec2(top.x + style.margin, top.y + style.margin));
    ImGui::BeginGroup();
    // The body's rows and texts end at the box's inner edge.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float saved_right = window->ContentRegionRect.Max.x;
    window->ContentRegionRect.Max.x = top.x + width - style.margin;
    body();
    window->ContentRegionRect.Max.x = saved_right;
    ImGui::EndGroup();
    ImGui::PopID();
    const float bottom = ImGui::GetItemRectMax().y + style.margin;
    dl->ChannelsSetCurrent(0);
    const ImVec2 max(top.x + width, bottom);
    dl->AddRectFilled(top, max, col(style.fill), style.radius);
    dl->AddRect(top, max, col(style.border), style.radius, 0, 1.0f);
    dl->ChannelsMerge();
    // The box is entered again as one item from its top corner, so the layout also counts the
    // margin around the group.
    ImGui::SetCursorScreenPos(top);
    ImGui::ItemSize(ImVec2(width, max.y - top.y));
    probe_report(ProbedWidget{"framed_box", WidgetKind::Frame, std::string(id), {}, {}, !items_disabled(),
                              Rect{top, max}});
}

void centred_column(std::string_view id, float width, float height, const std::function<void()>& body) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const ImGuiID key = id_from_text(id);
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // Without a stored height the band's own is used, which makes the first offset zero.
    const float last = storage->GetFloat(key, height);
    // Moved down inside the group, so the line after it starts below the band, not lower.
    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + std::max(0.0f, (height - last) * 0.5f)));
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Rows and wrapped texts in the body end at the column's right edge.
    const float saved_right = window->ContentRegionRect.Max.x;
    window->ContentRegionRect.Max.x = std::min(saved_right, top.x + width);
    body();
    window->ContentRegionRect.Max.x = saved_right;
    // Read before EndGroup, which merges in the extent of what was drawn earlier in the window.
    const float bottom = window->DC.CursorMaxPos.y;
    ImGui::EndGroup();
    // The offset is taken off again, leaving the body's own height. In a band of 400, a body of
    // 200 starts at 100 and stores 200, so it stays put.
    storage->SetFloat(key, bottom - (top.y + std::max(0.0f, (height - last) * 0.5f)));
}

}  // namespace glimmerframe
