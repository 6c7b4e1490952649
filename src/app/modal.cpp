/*
 * Builds a dialog from two plain windows, a full-size dimming backdrop and the dialog itself, in
 * that order. begin_dialog leaves the dialog window and its styles open for the caller's widgets,
 * and end_dialog closes them and adds the shadow. `dismissed` is only ever set to true here, so
 * the caller must start it at false.
 */
#include "app/modal.h"

#include <string>

#include <imgui_internal.h>

#include "app/focus_order.h"
#include "app/shadow.h"

namespace glimmerframe {
namespace {

constexpr ImU32 kBackdrop = IM_COL32(0, 0, 0, 100);
constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;

}  // namespace

void begin_dialog(const char* id, const DialogFrame& frame, bool topmost, bool& dismissed) {
    const ImGuiIO& io = ImGui::GetIO();
    // The backdrop takes every click that misses the dialog.
    const std::string backdrop = std::string(id) + "##backdrop";
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kBackdrop);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin(backdrop.c_str(), nullptr, kFixed | ImGuiWindowFlags_NoNav);
    // Raised on each frame, backdrop before dialog, so the dialog ends up above its own backdrop.
    // A dialog begun later covers the earlier ones the same way.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // The backdrop does not count as hovered where the dialog lies over it, so clicks inside the
    // dialog do not dismiss it.
    if (ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) dismissed = true;
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();

    // The pivot of one half puts the window's middle, not its corner, at the centre of the
    // display, whatever size it takes.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, frame.fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, frame.border.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, frame.radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(frame.margin, frame.margin));
    if (frame.content_width > 0) ImGui::SetNextWindowContentSize(ImVec2(frame.content_width, 0));
    ImGui::Begin(id, nullptr, kFixed | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    hold_focus_inside();
    // With dialogs stacked, `topmost` lets one Escape close just the front one. Key repeat is off,
    // so holding the key does not close the next.
    if (topmost && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) dismissed = true;
}

void end_dialog() {
    // The name and rounding are read before End and the pops, after which they would belong to
    // another window and style.
    const std::string name = ImGui::GetCurrentWindow()->Name;
    ShadowLook shadow = kWindowShadow;
    shadow.rounding = ImGui::GetStyle().WindowRounding;
    ImGui::End();
    // These counts must match the three style variables and two colours begin_dialog leaves
    // pushed.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    cast_shadow(name.c_str(), shadow);
}

}  // namespace glimmerframe
