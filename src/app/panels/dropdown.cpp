/*
 * Draws the closed drop-down button, its list entries, and the window that opens beside the
 * button. The open flag lives in the storage of the window holding the button, so dropdown_open
 * and anchored_dropdown must be called there with the same id. Each frame anchored_dropdown
 * applies the button's click, places and fills the window if open, and then decides from the mouse
 * and Escape whether it stays open for the next frame.
 */
#include "app/panels/dropdown.h"

#include <cmath>

#include <imgui_internal.h>

#include "app/focus_order.h"
#include "app/icons.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/panels/panel_widgets.h"
#include "app/popup_place.h"
#include "app/shadow.h"
#include "app/ui_probe.h"

namespace glimmerframe {

namespace {

// Not NoScrollbar: a drop-down taller than the room it gets scrolls.
constexpr ImGuiWindowFlags kDropdownFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                            ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                            ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;

}  // namespace

bool dropdown_open(ImGuiID id) { return ImGui::GetStateStorage()->GetBool(id, false); }

void anchored_dropdown(const char* window_name, ImGuiID id, bool button_clicked, const Rect& button, ImVec2 pos,
                       ImVec2 pivot, const DropdownLook& look, DropdownCloses closes,
                       const std::function<void()>& body) {
    // Taken before Begin, because GetStateStorage belongs to the current window and would mean the
    // drop-down's own storage inside it.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    bool open = storage->GetBool(id, false);
    if (button_clicked) open = !open;
    if (!open) {
        storage->SetBool(id, false);
        return;
    }

    // `pos` and `pivot` say where it goes when it fits there; place_popup
    // moves it where it does not.
    const bool below = pivot.y < 0.5f;
    // The gap is measured from the button edge facing the drop-down: with the button's bottom at
    // 100 and `pos.y` at 106 it is 6.
    const PopupAnchor anchor{button, below ? pos.y - button.max.y : button.min.y - pos.y, pos.x, pivot.x,
                             below ? PopupSide::Below : PopupSide::Above};
    // The placement has to precede Begin to apply to it. FindWindowByName gives null until the
    // window has been created once.
    place_next_popup(ImGui::FindWindowByName(window_name), anchor, look.width, ImVec2(look.min_width, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::window_fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::surface_line.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, look.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(look.margin, look.margin));
    ImGui::Begin(window_name, nullptr, kDropdownFlags);
    // Begin has already used these, so popping them here keeps them away from the widgets that
    // `body` draws.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Repeated each frame, as a click on another window would otherwise raise that one above the
    // drop-down.
    ImGui::BringWindowToDisplayFront(window);
    follow_focus_stop(id);
    const Rect frame{ImGui::GetWindowPos(), ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                                   ImGui::GetWindowPos().y + ImGui::GetWindowSize().y)};
    report_popup_frame(window_name);
    body();
    ImGui::End();
    if (look.shadow) {
        ShadowLook shadow = kPopupShadow;
        shadow.rounding = look.rounding;
        cast_shadow(window_name, shadow);
    }

    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Presses on the button are left to the toggle. If such a press closed the drop-down here, the
    // click that follows would open it again.
    const bool on_button = button.contains(mouse);
    const bool pressed_outside = ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !frame.contains(mouse) && !on_button;
    if (pressed_outside || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) open = false;
    // Letting go of its scroll bar is no pick.
    const bool scrolled =
        ImGui::GetCurrentContext()->ActiveIdPreviousFrame == ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y);
    // Leaving out the button also keeps the release that opened a menu from closing it at once.
    const bool released = ImGui::IsMouseReleased(ImGuiMouseButton_Left) && !on_button && !scrolled;
    if (closes == DropdownCloses::OnAnyClick && released) open = false;
    storage->SetBool(id, open);
}

Response dropdown_button(std::string_view id_text, std::string_view shown, ImVec2 size) {
    const Rect r = place(size);
    const ImGuiID id = id_from_text(id_text);
    const ClickArea area = click_area(r, id);
    hand_cursor_if(area.hovered);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, col(area.hovered ? palette::icon_button_hover : palette::chip_fill), 10.0f);
    dl->AddRect(r.min, r.max, col(palette::border_subtle), 10.0f, 0, 1.0f);
    const ImVec2 ts = text_size(shown, Face::Regular, kHelperTextSize);
    // Rounding down puts the text on a whole pixel.
    paint_text(dl, ImVec2(r.min.x + 12, std::floor(r.center().y - ts.y * 0.5f)), shown, Face::Regular,
               kHelperTextSize, palette::text_light);
    paint_icon(dl, Rect{ImVec2(r.max.x - 26, r.center().y - 7), ImVec2(r.max.x - 12, r.center().y + 7)},
               Icon::ChevronDown, faded(palette::text_muted));
    // The open flag reported here is the one stored so far; a click in this frame is applied
    // later, by anchored_dropdown.
    probe_report(ProbedWidget{"dropdown_button", WidgetKind::Button, std::string(shown), {}, dropdown_open(id),
                              !items_disabled(), r, id});
    return Response{area.hovered, area.clicked, false, false, r};
}

bool menu_entry(const char* text, bool selected) {
    if (selected) {
        // All three header colours are set, so hovering or pressing the selected entry doesn't
        // change its fill. With the text colour that makes the four popped below.
        for (ImGuiCol c : {ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive})
            ImGui::PushStyleColor(c, palette::accent.vec4());
        ImGui::PushStyleColor(ImGuiCol_Text, palette::on_accent.vec4());
    }
    const bool clicked = ImGui::Selectable(text, selected);
    add_focus_stop();
    if (selected) ImGui::PopStyleColor(4);
    return clicked;
}

}  // namespace glimmerframe
