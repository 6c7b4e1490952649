/*
 * Draws the text through ImGui's unformatted path, so a percent sign stays literal, with font and
 * colour pushed around that one call, then reports the label's rectangle and text to the UI probe.
 */
#include "app/panels/wrapped_text.h"

#include <string>

#include "app/fonts.h"
#include "app/paint.h"
#include "app/ui_probe.h"

namespace glimmerframe {

void wrapped_label(std::string_view text, Face face, float size, Color32 colour) {
    ImGui::PushFont(font(face, size));
    ImGui::PushStyleColor(ImGuiCol_Text, faded(colour).vec4());
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    probe_report(ProbedWidget{"wrapped_label", WidgetKind::Label, std::string(text), {}, {}, !items_disabled(),
                              Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}});
}

}  // namespace glimmerframe
