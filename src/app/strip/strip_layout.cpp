/*
 * Lays out the strip inside the frame it is given and draws the capture section. strip_panel
 * insets the frame, asks strip_layout_for whether the two sections fit side by side, and draws
 * each through section_at, which confines it to its column and returns the rectangle it took. When
 * stacked, the capture section has to be drawn first, because its measured bottom decides where
 * the divider and the scenes go. Sections, divider, link and message are also reported to the UI
 * probe with their rectangles.
 */
#include "app/strip/strip_layout.h"

#include <imgui_internal.h>

#include "app/app.h"
#include "app/focus_order.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/strip/capture_row.h"
#include "app/strip/file_programs.h"
#include "app/ui_probe.h"

namespace glimmerframe {
namespace {

constexpr float kFrameMargin = 14.0f;
constexpr float kColumnGap = 11.0f;
constexpr float kStackGap = 6.0f;
constexpr float kHeaderHeight = 18.0f;
constexpr float kSmallText = 12.0f;

void report_section(const char* name, const Rect& r) {
    probe_report(ProbedWidget{"strip_section", WidgetKind::Frame, name, {}, {}, true, r});
}

void fill_rect(const Rect& r, Color32 colour) { ImGui::GetWindowDrawList()->AddRectFilled(r.min, r.max, colour.u32()); }

// A section drawn at `at`, `width` wide; returns the rectangle it took.
template <typename F>
Rect section_at(const char* name, ImVec2 at, float width, F&& draw) {
    // The section's rows end at its own right edge, not the window's.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Both edges belong to the whole window, so they are saved here and put back after drawing;
    // otherwise whatever follows would be laid out to this column's width.
    const float content_right = window->ContentRegionRect.Max.x, work_right = window->WorkRect.Max.x;
    window->ContentRegionRect.Max.x = window->WorkRect.Max.x = at.x + width;
    ImGui::SetCursorScreenPos(at);
    // The group merges all that draw() adds into one item, whose bottom edge gives the section's
    // height below.
    ImGui::BeginGroup();
    ImGui::PushID(name);
    draw();
    ImGui::PopID();
    ImGui::EndGroup();
    window->ContentRegionRect.Max.x = content_right;
    window->WorkRect.Max.x = work_right;
    // The width is the one asked for, even if the contents were narrower or wider; only the height
    // is measured, and it is never negative.
    Rect r{at, ImVec2(at.x + width, std::max(ImGui::GetItemRectMax().y, at.y))};
    report_section(name, r);
    return r;
}

// The folder may not exist before the first recording, so it is created first. A failure there is
// ignored and the open is attempted regardless.
void see_all(const EngineStatus& status) {
    const std::filesystem::path folder = absolute_path(recordings_dir(status.settings));
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    open_with_xdg_open(folder);
}

// Draws the link and returns true in the frame it is clicked. If the item is not added, the text
// is still painted but it cannot be hovered or pressed.
bool see_all_link() {
    const char* text = "See all";
    const ImVec2 size = text_size(text, Face::Regular, kSmallText);
    const Rect r = place(size);
    const ImGuiID id = ImGui::GetID("##see_all");
    bool hovered = false, held = false, pressed = false;
    if (add_control_item(ImRect(r.min, r.max), id)) {
        pressed = ImGui::ButtonBehavior(ImRect(r.min, r.max), id, &hovered, &held);
        ImGui::RenderNavHighlight(ImRect(r.min, r.max), id);
    }
    hand_cursor_if(hovered);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    paint_text(dl, r.min, text, Face::Regular, kSmallText, palette::accent);
    // The half-unit offset keeps the underline inside the link's rectangle.
    if (hovered) dl->AddLine(ImVec2(r.min.x, r.max.y - 0.5f), ImVec2(r.max.x, r.max.y - 0.5f), col(palette::accent));
    probe_report(ProbedWidget{"link", WidgetKind::Button, text, {}, {}, !items_disabled(), r, id});
    return pressed;
}

// Takes at least kHeaderHeight whether or not there is a message. A text that wraps to more lines
// grows beyond that and does push down what follows.
void status_line(const std::optional<StatusMessage>& message, float width) {
    if (!message) {
        ImGui::Dummy(ImVec2(width, kHeaderHeight));
        return;
    }
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::PushFont(font(Face::Regular, kSmallText));
    ImGui::PushStyleColor(ImGuiCol_Text, (message->is_error ? palette::error_red : palette::text_muted).vec4());
    // ImGui takes the wrap position in window coordinates, hence the cursor's local X and not the
    // screen position in `at`.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextUnformatted(message->text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    const ImVec2 end = ImGui::GetItemRectMax();
    probe_report(ProbedWidget{"status_line", WidgetKind::Label, message->text, {}, {}, true, Rect{at, end}});
    // A line of text takes the gap's place, no less, so nothing below moves.
    if (end.y < at.y + kHeaderHeight) {
        // Pads a short text up to the minimum: one 14 high gets a blank of 4 below it, starting
        // right at its lower edge.
        ImGui::SetCursorScreenPos(ImVec2(at.x, end.y));
        ImGui::Dummy(ImVec2(0, at.y + kHeaderHeight - end.y));
    }
}

}  // namespace

StripLayout strip_layout_for(float width) {
    // Takes off the two gaps and 2 for the divider, then halves. A width of 1000 gives columns of
    // 488: 488 + 11 + 1 + 11 + 488 is 999, so one unit stays free at the right. From
    // kWideStripWidth up the sections sit side by side; below it each gets the full width.
    if (width >= kWideStripWidth) return {true, (width - 2 * kColumnGap - 2) * 0.5f};
    return {false, width};
}

void capture_section(App& app, const EngineStatus& status, float width) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, 0));  // at least W wide
    ImGui::SetCursorScreenPos(top);
    // A connected phone is not enough: at least one frame must have been decoded.
    const bool capture_ready = status.phone && status.phone->frames_decoded > 0;
    {
        RowScope header(Direction::LeftToRight, kHeaderHeight);
        section_caption("Capture");
        // Opened after the caption, inside the header's row, so that the link is laid out from the
        // right end of the same line.
        RowScope right(Direction::RightToLeft);
        if (see_all_link()) see_all(status);
    }
    {
        RowScope row(Direction::LeftToRight, capture_row_height(width));
        capture_row(app, capture_ready, width);
    }
    status_line(app.strip_state.status, width);
}

void strip_panel(const Rect& frame, App& app, const EngineStatus& status) {
    const Rect inner{ImVec2(frame.min.x + kFrameMargin, frame.min.y + kFrameMargin),
                     ImVec2(frame.max.x - kFrameMargin, frame.max.y - kFrameMargin)};
    // A frame narrower or lower than its two margins would give negative sizes, so they stop at 0.
    const float w = std::max(inner.width(), 0.0f);
    const float h = std::max(inner.height(), 0.0f);
    const StripLayout layout = strip_layout_for(w);
    ImGui::PushID("##strip");
    if (layout.wide) {
        const float c = layout.column_width;
        section_at("Capture", inner.min, c, [&] { capture_section(app, status, c); });
        // With an inner width of 1000 the divider stands 499 from the left edge and the scenes
        // start at 511.
        const float divider_x = inner.min.x + c + kColumnGap;
        fill_rect(Rect{ImVec2(divider_x, inner.min.y), ImVec2(divider_x + 1, inner.min.y + h)}, palette::surface_line);
        probe_report(ProbedWidget{"strip_divider", WidgetKind::Divider, "", {}, {}, true,
                                  Rect{ImVec2(divider_x, inner.min.y), ImVec2(divider_x + 1, inner.min.y + h)}});
        section_at("Scenes", ImVec2(divider_x + 1 + kColumnGap, inner.min.y), c,
                   [&] { scenes_section(app, status, c); });
    } else {
        const Rect capture = section_at("Capture", inner.min, w, [&] { capture_section(app, status, w); });
        // Follows the capture section's real height, so a long message moves the divider and the
        // scenes down. A bottom at 200 puts the line at 206 and the scenes at 213.
        const float divider_y = capture.max.y + kStackGap;
        const Rect line{ImVec2(inner.min.x, divider_y), ImVec2(inner.min.x + w, divider_y + 1)};
        fill_rect(line, palette::surface_line);
        probe_report(ProbedWidget{"strip_divider", WidgetKind::Divider, "", {}, {}, true, line});
        section_at("Scenes", ImVec2(inner.min.x, divider_y + 1 + kStackGap), w,
                   [&] { scenes_section(app, status, w); });
    }
    ImGui::PopID();
    // The contents fill the room the preview panel reserved, whatever they need.
    ImGui::SetCursorScreenPos(inner.min);
    ImGui::Dummy(ImVec2(w, h));
}

}  // namespace glimmerframe
