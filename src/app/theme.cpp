/*
 * Lays out and paints the theme's texts, dots and divider lines. The drawing helpers share one
 * sequence: measure, take a rectangle from place(), register it with ItemAdd, paint it into the
 * window's draw list, and report it to the UI probe. Row helpers open a RowScope first, whose
 * direction decides where the next place() lands, so the order of calls inside a row is its visual
 * order. They hold no state of their own; the font size, cursor and row direction come from the
 * current ImGui and layout context.
 */
#include "app/theme.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <glib.h>
#include <imgui_internal.h>

#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/ui_probe.h"

namespace glimmerframe {

namespace {

constexpr float kCaptionSize = 11.5f;
constexpr float kCaptionSpacing = 0.6f;
constexpr float kEndLabelSize = 12.0f;

// `helper` is the name of the public function that made the label, so texts painted through
// label_for still report under their own helper. The enabled flag is taken at the moment of
// drawing.
void report_label(std::string_view helper, std::string_view text, const Rect& r) {
    probe_report(ProbedWidget{std::string(helper), WidgetKind::Label, std::string(text), {}, {},
                              !items_disabled(), r});
}

// Measuring and painting must use the same face and size, or the text would not fill the rectangle
// reserved for it. ItemAdd gets ID 0: the label becomes ImGui's last item, for hover queries, but
// has no identity for focus or activation.
void label_for(std::string_view helper, std::string_view text, Face face, float size, Color32 colour) {
    const Rect r = place(text_size(text, face, size));
    ImGui::ItemAdd(ImRect(r.min, r.max), 0);
    paint_text(ImGui::GetWindowDrawList(), r.min, text, face, size, colour);
    report_label(helper, text, r);
}

// A circle of radius 4 in a 10 x 10 cell leaves 1 point free on each side.
void dot_cell(std::string_view helper, Color32 colour) {
    const Rect r = place(ImVec2(10, 10));
    ImGui::ItemAdd(ImRect(r.min, r.max), 0);
    ImGui::GetWindowDrawList()->AddCircleFilled(r.center(), 4.0f, col(colour));
    probe_report(ProbedWidget{std::string(helper), WidgetKind::Dot, "", {}, {}, !items_disabled(), r});
}

}  // namespace

RichText semibold_text(std::string_view text) { return RichText{std::string(text), Face::Semibold}; }

// Takes over the caller's string instead of copying it; the caller must not rely on its contents
// afterwards.
RichText semibold_text_owned(std::string&& text) { return RichText{std::move(text), Face::Semibold}; }

// The size is read at the call, so a font pushed around it changes the label.
void label(const RichText& text) { label_for("label", text.text, text.face, ImGui::GetFontSize(), text.colour); }

void label(std::string_view text, Face face, float size, Color32 colour) {
    label_for("label", text, face, size, colour);
}

void wrapped_label(std::string_view text, Face face, float size, Color32 colour, float width) {
    ImFont* f = font(face, size);
    const char* begin = text.data();
    const char* end = begin + text.size();
    // The end pointer is passed along because a string_view need not end in a zero byte. The wrap
    // width here must equal the one given to AddText below, or the painted lines would break
    // elsewhere than the measured ones.
    const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, width, begin, end);
    // Short text takes its own width, and the result is held to `width`: 80 points of text in a
    // 200 point column reserve 80.
    const Rect r = place(ImVec2(std::min(ts.x, width), ts.y));
    ImGui::ItemAdd(ImRect(r.min, r.max), 0);
    ImGui::GetWindowDrawList()->AddText(f, size, r.min, col(colour), begin, end, width);
    report_label("wrapped_label", text, r);
}

std::string to_upper_unicode(std::string_view text) {
    // Upper-casing needs valid UTF-8, so broken bytes are replaced first. The valid copy ends in a
    // zero byte, which lets the next call take -1 as its length.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    gchar* upper = g_utf8_strup(valid, -1);
    // Copied before both GLib buffers are freed. The result can be longer than the input: "ß"
    // becomes "SS".
    std::string out(upper);
    g_free(upper);
    g_free(valid);
    return out;
}

void section_caption(std::string_view text) {
    const std::string upper = to_upper_unicode(text);
    ImFont* f = font(Face::Semibold, kCaptionSize);
    // GetCharAdvance answers at the font's own size: for a font of size 23 the scale is 0.5, and
    // an advance of 16 counts as 8 points.
    const float scale = kCaptionSize / f->FontSize;

    // ImGui has no letter spacing: lay the glyphs out one by one.
    std::vector<std::pair<ImWchar, float>> glyphs;  // codepoint, x offset
    float x = 0;
    for (const char* p = upper.c_str(); *p;) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, nullptr);
        if (c == 0 || c > IM_UNICODE_CODEPOINT_MAX) break;
        // Spacing goes between glyphs, not before the first or after the last: three glyphs 8
        // points wide start at 0, 8.6 and 17.2 and end at 25.2.
        if (!glyphs.empty()) x += kCaptionSpacing;
        glyphs.emplace_back(static_cast<ImWchar>(c), x);
        x += f->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    }
    // The glyphs were measured first because the full width is needed to place the caption; their
    // offsets are then counted from the placed left edge.
    const Rect r = place(ImVec2(x, kCaptionSize));
    ImGui::ItemAdd(ImRect(r.min, r.max), 0);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (const auto& [c, offset] : glyphs)
        f->RenderChar(dl, kCaptionSize, ImVec2(r.min.x + offset, r.min.y), col(palette::text_muted), c);
    report_label("section_caption", upper, r);
}

// Rows of text are at least one line high, so a dot centres on its label.
float line_row_height() { return std::max(10.0f, ImGui::GetFontSize()); }

void dot_then_label(Color32 colour, std::string_view text) {
    RowScope row(Direction::LeftToRight, line_row_height());
    dot_cell("dot_then_label", colour);
    label_for("dot_then_label", text, Face::Regular, ImGui::GetFontSize(), palette::text_light);
}

// Both branches show the text with the dot to its right. A right-to-left row fills from the right
// edge, so there the dot has to be placed first. The direction is read before a RowScope of this
// function can change it.
void label_then_dot(Color32 colour, std::string_view text) {
    if (current_row_direction() == Direction::RightToLeft) {
        // Read left to right all the same: the dot at the row's right edge.
        RowScope row(Direction::RightToLeft, line_row_height());
        dot_cell("label_then_dot", colour);
        label_for("label_then_dot", text, Face::Regular, ImGui::GetFontSize(), palette::text_light);
        return;
    }
    RowScope row(Direction::LeftToRight, line_row_height());
    label_for("label_then_dot", text, Face::Regular, ImGui::GetFontSize(), palette::text_light);
    dot_cell("label_then_dot", colour);
}

void label_value_row(std::string_view label_text, std::string_view value) {
    RowScope row(Direction::LeftToRight, line_row_height());
    label_for("label_value_row", label_text, Face::Regular, ImGui::GetFontSize(), palette::text_light);
    // The label has already taken its place at the left; this inner scope fills the rest of the
    // row from the right edge.
    RowScope right(Direction::RightToLeft);
    label_for("label_value_row", value, Face::Semibold, ImGui::GetFontSize(), palette::text_light);
}

void setting_row(std::string_view label_text, const std::function<void()>& content) {
    RowScope row(Direction::LeftToRight, 40.0f);
    label_for("setting_row", label_text, Face::Regular, ImGui::GetFontSize(), palette::text_light);
    RowScope right(Direction::RightToLeft);
    // Runs while both scopes are alive, so the controls it places land in this row.
    content();
}

void slider_end_labels(std::string_view left, std::string_view right) {
    // Moves the labels up by one item spacing, closer to the slider above, rounded to 1/32 point:
    // 5.3 becomes 170 / 32 = 5.3125.
    const float up = std::round(ImGui::GetStyle().ItemSpacing.y * 32.0f) / 32.0f;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - up);
    RowScope row(Direction::LeftToRight, kEndLabelSize);
    label_for("slider_end_labels", left, Face::Regular, kEndLabelSize, palette::text_dim);
    RowScope rtl(Direction::RightToLeft);
    label_for("slider_end_labels", right, Face::Regular, kEndLabelSize, palette::text_dim);
}

void divider() {
    // Takes the width available at the call, so inside a row it covers what is left.
    const Rect r = place(ImVec2(available_width(), 1.0f));
    ImGui::ItemAdd(ImRect(r.min, r.max), 0);
    ImGui::GetWindowDrawList()->AddRectFilled(r.min, r.max, col(palette::surface_line));
    probe_report(ProbedWidget{"divider", WidgetKind::Divider, "", {}, {}, !items_disabled(), r});
}

}  // namespace glimmerframe
