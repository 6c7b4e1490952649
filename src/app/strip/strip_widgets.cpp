/*
 * Shared input and popup code for tiles. A tile calls tile_hit once per frame and hands the result
 * to begin_tile_popup, which opens, closes and places the menu and begins its window. When that
 * returns true the caller adds its menu_entry rows and must finish with end_tile_popup. Open menus
 * are kept in ImGui's popup stack, not here, which is why close_tile_popup_unless_opened_from can
 * find a menu whose tile is no longer listed.
 */
#include "app/strip/strip_widgets.h"

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/focus_order.h"
#include "app/paint.h"
#include "app/popup_place.h"
#include "app/ui_probe.h"

namespace glimmerframe {
namespace {

constexpr float kTileMenuWidth = 200.0f;  // at least
constexpr float kTileMenuMargin = 6.0f;

}  // namespace

TileHit tile_hit(const Rect& r, ImGuiID id, bool clickable) {
    TileHit h{id};
    const ImRect bb(r.min, r.max);
    ImGui::KeepAliveID(id);
    const bool shown = ImGui::ItemAdd(bb, id);
    // Registered before the visibility test, so a clickable tile that is scrolled out of view
    // keeps its place in the focus order.
    if (clickable) add_focus_stop();
    if (!shown) return h;
    if (clickable) {
        bool held = false;
        h.primary = ImGui::ButtonBehavior(bb, id, &h.hovered, &held);
        // ButtonBehavior reacts to the left button by default, so the right one is tested
        // separately, on the press.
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
    // Scales the existing alpha instead of replacing it: 200 at factor 0.5 becomes 100. The clamp
    // keeps the result within a byte.
    c.a = static_cast<std::uint8_t>(std::lround(c.a * std::clamp(factor, 0.0f, 1.0f)));
    return c;
}

// Works out the size ahead of drawing, for placing the popup. Three entries with a frame height of
// 20 and spacing of 4 give 60 + 8 + 12, so 80 high, and 212 wide. Fewer than one entry counts as
// one.
ImVec2 tile_menu_size(int entries) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float rows = static_cast<float>(std::max(entries, 1));
    return ImVec2(kTileMenuWidth + 2 * kTileMenuMargin,
                  rows * ImGui::GetFrameHeight() + (rows - 1) * style.ItemSpacing.y + 2 * kTileMenuMargin);
}

bool menu_entry(const char* text, float width, bool enabled, std::optional<Color32> colour) {
    ImGui::BeginDisabled(!enabled);
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, colour->vec4());
    const bool clicked = ImGui::Button(text, ImVec2(width, 0)) && enabled;
    add_focus_stop();
    if (colour) ImGui::PopStyleColor();
    ImGui::EndDisabled();
    probe_report(ProbedWidget{"tile_menu", WidgetKind::Button, text, {}, {}, enabled,
                              Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, ImGui::GetItemID()});
    return clicked;
}

bool begin_tile_popup(const char* id, const Rect& tile, const TileHit& hit, int entries) {
    const ImGuiID popup = ImGui::GetID(id);
    // A left click on the tile closes its open menu and never opens one; it takes precedence over
    // the other two triggers.
    if (hit.primary) {
        if (ImGui::IsPopupOpen(popup, 0))
            ImGui::ClosePopupToLevel(ImGui::GetCurrentContext()->BeginPopupStack.Size, true);
    } else if (hit.secondary || hit.shift_f10) {
        ImGui::OpenPopupEx(popup);
    }
    if (!ImGui::IsPopupOpen(popup, 0)) return false;
    place_next_popup(popup_window(popup), PopupAnchor{tile, 4, tile.min.x, 0, PopupSide::Below}, 0,
                     tile_menu_size(entries));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, palette::window_fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::surface_line.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 14.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kTileMenuMargin, kTileMenuMargin));
    const bool open = ImGui::BeginPopupEx(popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                                     ImGuiWindowFlags_NoSavedSettings);
    // The window reads these styles when it begins, so they are popped at once, whether it opened
    // or not, and do not leak into nested windows.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    if (open) report_popup_frame(id);
    return open;
}

void end_tile_popup() { ImGui::EndPopup(); }

void close_tile_popup_unless_opened_from(const char* popup, const std::vector<ImGuiID>& tile_scopes) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The number of popups begun so far is also the index of the next open one, the only candidate
    // here.
    const int level = g.BeginPopupStack.Size;
    if (level >= g.OpenPopupStack.Size) return;
    const ImGuiPopupData& open = g.OpenPopupStack[level];
    // A tile's menu is named `popup` inside the tile's own scope.
    if (open.PopupId != ImHashStr(popup, 0, open.OpenParentId)) return;
    if (std::find(tile_scopes.begin(), tile_scopes.end(), open.OpenParentId) != tile_scopes.end()) return;
    ImGui::ClosePopupToLevel(level, true);
}

}  // namespace glimmerframe
