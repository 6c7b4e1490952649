/*
 * Draws the theme's controls in immediate mode. Apart from the text field, a control takes a
 * rectangle from place(), derives an ID, runs interact() for this frame's hover, hold and press,
 * paints itself and reports to the probe. The text buttons share text_button, which asks a
 * callback for colours once the interaction is known. State that outlives a frame sits in ImGui:
 * the active and focused IDs, the switch's knob progress and the text being edited. An ID must
 * therefore stay the same from frame to frame, or a drag, the focus or the animation is lost.
 */
#include "app/widgets.h"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/focus_order.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/ui_probe.h"

namespace glimmerframe {

namespace {

constexpr float kControlHeight = 40.0f;
constexpr float kButtonRadius = 10.0f;

struct Interaction {
    ImGuiID id = 0;
    Rect rect;
    bool hovered = false;
    bool held = false;
    bool pressed = false;
};

// The caller has already reserved `r` with place(). `id` must be unique among the controls on
// show, since ImGui tracks hold and focus by ID alone and two controls sharing one would react
// together.
Interaction interact(const Rect& r, ImGuiID id) {
    Interaction it{id, r};
    ImGui::KeepAliveID(id);  // our IDs bypass ImGui's GetID, which would do this
    const ImRect bb(r.min, r.max);
    // When the item is not added the three flags keep their false defaults, so the caller still
    // paints the control but it cannot be hovered or pressed.
    if (add_control_item(bb, id)) {
        it.pressed = ImGui::ButtonBehavior(bb, id, &it.hovered, &it.held);
        ImGui::RenderNavHighlight(bb, id);
    }
    hand_cursor_if(it.hovered);
    return it;
}

// The two false values are changed and drag_stopped; slider and toggle_switch fill in what they
// need afterwards.
Response response_of(const Interaction& it) { return Response{it.hovered, it.pressed, false, false, it.rect}; }

void report(std::string_view helper, WidgetKind kind, std::string_view label_text, const Interaction& it,
            std::optional<bool> selected = {}, std::optional<double> value = {}, std::string_view tooltip = {}) {
    probe_report(ProbedWidget{std::string(helper), kind, std::string(label_text), value, selected,
                              !items_disabled(), it.rect, it.id, std::string(tooltip)});
}

struct ButtonLook {
    Color32 text;
    ImU32 fill;
    // Zero can mean no outline because a packed colour of 0 is fully transparent anyway.
    ImU32 outline;  // 0: none
    float outline_width;
};

// A text button at least 40 high, sized by its text and ImGui's frame padding.
Interaction text_button(std::string_view text, Face face, const std::function<ButtonLook(const Interaction&)>& look) {
    const ImVec2 ts = text_size(text, face, kHelperTextSize);
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    // Text 60 by 18 with padding 12 by 8 gives 84 by 40: 18 + 16 is only 34, so the minimum height
    // decides.
    const Rect r = place(ImVec2(ts.x + 2 * pad.x, std::max(ts.y + 2 * pad.y, kControlHeight)));
    const Interaction it = interact(r, id_from_text(text));
    // Asked only after interact(), so that a look depending on hover or hold shows this frame's
    // state and not the last one's.
    const ButtonLook l = look(it);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, l.fill, kButtonRadius);
    if (l.outline && l.outline_width > 0) dl->AddRect(r.min, r.max, l.outline, kButtonRadius, 0, l.outline_width);
    const ImVec2 c = r.center();
    // Rounded down to whole coordinates, because centring often lands on a half and glyphs drawn
    // there look blurred.
    paint_text(dl, ImVec2(std::floor(c.x - ts.x * 0.5f), std::floor(c.y - ts.y * 0.5f)), text, face,
               kHelperTextSize, l.text);
    return it;
}

Rect centred_square(ImVec2 centre, float side) {
    return Rect{ImVec2(centre.x - side * 0.5f, centre.y - side * 0.5f),
                ImVec2(centre.x + side * 0.5f, centre.y + side * 0.5f)};
}

// The arrows belong to the focused control: ImGui's navigation, which asked
// in NewFrame to move focus the way an arrow points, is called off.
void keep_arrow_keys_from_navigation() {
    ImGuiContext& g = *GImGui;
    if (!g.NavMoveSubmitted) return;
    ImGuiKey key = ImGuiKey_COUNT;
    // Finds the arrow key that would have asked for this move. A request with no direction matches
    // no arrow and is left to run.
    switch (g.NavMoveDir) {
        case ImGuiDir_Left: key = ImGuiKey_LeftArrow; break;
        case ImGuiDir_Right: key = ImGuiKey_RightArrow; break;
        case ImGuiDir_Up: key = ImGuiKey_UpArrow; break;
        case ImGuiDir_Down: key = ImGuiKey_DownArrow; break;
        default: return;
    }
    // With the arrow key up, the request came from some other input, such as a gamepad, and still
    // moves the focus.
    if (ImGui::IsKeyDown(ImGui::GetKeyIndex(key))) ImGui::NavMoveRequestCancel();
}

// Half away from zero, as the slider snaps.
double snap(double v, double step) { return std::round(v / step) * step; }

}  // namespace

Response primary_button(std::string_view text) {
    const Interaction it = text_button(text, Face::Semibold, [](const Interaction&) {
        return ButtonLook{palette::on_accent, col(palette::accent), 0, 0};
    });
    report("primary_button", WidgetKind::Button, text, it);
    return response_of(it);
}

Response secondary_button(std::string_view text) {
    const Interaction it = text_button(text, Face::Regular, [](const Interaction& i) {
        // The pressed colour needs the pointer to be over the button as well: dragging off it
        // while holding returns to the plain fill, which shows that letting go there will not
        // click.
        const ImGuiCol fill = i.held && i.hovered ? ImGuiCol_ButtonActive
                              : i.hovered         ? ImGuiCol_ButtonHovered
                                                  : ImGuiCol_Button;
        // Interactive widgets are outlined in border_subtle whatever their state.
        return ButtonLook{palette::text_light, ImGui::GetColorU32(fill), col(palette::border_subtle),
                          ImGui::GetStyle().FrameBorderSize};
    });
    report("secondary_button", WidgetKind::Button, text, it);
    return response_of(it);
}

Response chip(bool selected, std::string_view text) {
    const Interaction it = text_button(text, Face::Semibold, [selected](const Interaction&) {
        return selected ? ButtonLook{palette::on_accent, col(palette::accent), 0, 0}
                        : ButtonLook{palette::text_light, col(palette::chip_fill),
                                     col(palette::border_subtle), 1.0f};
    });
    report("chip", WidgetKind::Button, text, it, selected);
    return response_of(it);
}

Response icon_button(Icon icon, std::string_view tooltip) {
    const Rect r = place(ImVec2(kControlHeight, kControlHeight));
    // With no text of its own the button takes its ID from the tooltip, which also serves as its
    // label in the report. Two icon buttons with the same tooltip need separate ID scopes.
    const Interaction it = interact(r, id_from_text(tooltip));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, col(it.hovered ? palette::icon_button_hover : palette::icon_button_fill),
                      kButtonRadius);
    dl->AddRect(r.min, r.max, col(palette::border_subtle), kButtonRadius, 0, 1.0f);
    paint_icon(dl, centred_square(r.center(), 18), icon, faded(palette::text_light));
    if (it.hovered) hover_tooltip(tooltip);
    report("icon_button", WidgetKind::Button, tooltip, it, {}, {}, tooltip);
    return response_of(it);
}

Response icon_chip(Icon icon, std::string_view label_text, bool active, bool show_label) {
    const float label_w = show_label ? text_size(label_text, Face::Semibold, kHelperTextSize).x : 0.0f;
    // The 56 is 40 before the text and 16 after it, so a label 60 wide makes a chip 116 wide.
    // Without a label the chip is a square.
    const Rect r = place(ImVec2(show_label ? label_w + 56 : kControlHeight, kControlHeight));
    const Interaction it = interact(r, id_from_text(label_text));

    Color32 fill = palette::chip_idle_fill, outline = palette::surface_line, fg = palette::text_light;
    // Active is tested first, so an active chip looks the same whether or not it is hovered.
    if (active) {
        fill = palette::chip_active_fill;
        outline = palette::accent;
        fg = palette::accent;
    } else if (it.hovered) {
        fill = palette::icon_button_hover;
        outline = palette::border_subtle;
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, col(fill), kButtonRadius);
    dl->AddRect(r.min, r.max, col(outline), kButtonRadius, 0, 1.0f);
    const float cy = r.center().y;
    if (show_label) {
        // The icon spans 14 to 32 from the left edge, its centre at 14 + 9, which leaves a gap of
        // 8 before the text at 40.
        paint_icon(dl, centred_square(ImVec2(r.min.x + 14 + 9, cy), 18), icon, faded(fg));
        const float th = text_size(label_text, Face::Semibold, kHelperTextSize).y;
        paint_text(dl, ImVec2(r.min.x + 40, std::floor(cy - th * 0.5f)), label_text, Face::Semibold,
                   kHelperTextSize, fg);
    } else {
        // The icon alone does not say what the chip is for, so the label appears as a tooltip
        // instead.
        paint_icon(dl, centred_square(r.center(), 18), icon, faded(fg));
        if (it.hovered) hover_tooltip(label_text);
    }
    report("icon_chip", WidgetKind::CheckBox, label_text, it, active, {}, show_label ? "" : label_text);
    return response_of(it);
}

double slider_value_at(double x, double x0, double x1, double min, double max, double step) {
    // A track without length gives 0 here rather than a division by zero, and a pointer past
    // either end counts as being at that end.
    const double t = x1 > x0 ? std::clamp((x - x0) / (x1 - x0), 0.0, 1.0) : 0.0;
    // Steps count from zero, not from `min`. On a track from 0 to 100 with values 0 to 10 and step
    // 1, x = 37 gives 3.7 and snaps to 4. The outer clamp is needed because snapping can leave the
    // range: with max 10 and step 4, 10 snaps to 12 and is brought back to 10.
    return std::clamp(snap(min + t * (max - min), step), min, max);
}

double slider_step(double value, int direction, double min, double max, double step) {
    // Moves first and snaps second, so a value between steps lands on one: with step 1, 4.4 goes
    // down to 3.4 and then 3. At an end of the range the clamp holds the value.
    return std::clamp(snap(value + direction * step, step), min, max);
}

Response slider(double& value, double min, double max, double step, std::string_view label_text) {
    IM_ASSERT(min <= max && step > 0);
    const Rect r = place(ImVec2(available_width(), 28.0f));
    const Interaction it = interact(r, id_from_text(label_text));
    // Kept so that `changed` compares the value before and after both the pointer and the keys,
    // and stays false when a drag does not reach another step.
    const double entry = value;
    // The inset equals the knob's radius, so the knob stays inside the reserved rectangle at both
    // ends.
    const float x0 = r.min.x + 9, x1 = r.max.x - 9;

    // Applied before painting, so the knob follows the pointer in the same frame. `held` lasts
    // while the pointer is outside the rectangle, which lets a drag run past the ends.
    if (it.held) value = slider_value_at(ImGui::GetIO().MousePos.x, x0, x1, min, max, step);

    ImGuiContext& g = *GImGui;
    // Arrow keys act only on the slider that has ImGui's keyboard focus in this window. Holding a
    // key repeats the step, as IsKeyPressed repeats by default.
    if (g.NavId == it.id && g.NavWindow == ImGui::GetCurrentWindow()) {
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow)) ||
            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow)))
            value = slider_step(value, -1, min, max, step);
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow)) ||
            ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow)))
            value = slider_step(value, +1, min, max, step);
        keep_arrow_keys_from_navigation();
    }

    Response resp = response_of(it);
    resp.changed = value != entry;
    // The pointer interaction ended this frame (a drag or a plain click).
    resp.drag_stopped = g.ActiveIdPreviousFrame == it.id && g.ActiveId != it.id;

    // With min equal to max the division would be 0 / 0, so the knob rests at the left end.
    const float f = max > min ? static_cast<float>((value - min) / (max - min)) : 0.0f;
    const float cy = r.center().y, xf = x0 * (1 - f) + x1 * f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(x0, cy - 3), ImVec2(x1, cy + 3), col(palette::slider_track), 3.0f);
    dl->AddRectFilled(ImVec2(x0, cy - 3), ImVec2(xf, cy + 3), col(palette::accent), 3.0f);
    dl->AddCircleFilled(ImVec2(xf, cy), 9.0f, col(palette::accent));
    report("slider", WidgetKind::Slider, label_text, it, {}, value);
    return resp;
}

Response toggle_switch(bool on, std::string_view label_text) {
    const Rect r = place(ImVec2(44, kControlHeight));
    const Interaction it = interact(r, id_from_text(label_text));

    // Linear progress of the knob, kept per widget identity; eased below.
    float* x = ImGui::GetStateStorage()->GetFloatRef(it.id, -1.0f);
    const float target = on ? 1.0f : 0.0f;
    // The stored default of -1 marks a switch not seen before, as real progress stays between 0
    // and 1.
    if (*x < 0) {
        *x = target;  // first frame shown: no slide
    } else {
        // Progress moves by the share of the animation time that this frame took, so the slide
        // lasts equally long at any frame rate. Reversing midway continues from the current
        // position.
        const float stepx = ImGui::GetIO().DeltaTime / kAnimationTime;
        *x = on ? std::min(*x + stepx, 1.0f) : std::max(*x - stepx, 0.0f);
    }
    // Eases out: halfway through the time, 1 - 0.5 cubed puts the knob at 0.875 of its travel. The
    // stored progress stays linear, so easing does not build up between frames.
    const float t = 1.0f - std::pow(1.0f - *x, 3.0f);

    const ImVec2 c = r.center();
    const ImVec2 tmin(r.min.x, c.y - 12), tmax(r.max.x, c.y + 12);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(tmin, tmax, col(on ? palette::accent : palette::slider_track), 12.0f);
    // The knob's centre keeps 12 from either end of the 44 wide track and so travels 20. The fill
    // does not ease but changes with `on` at once.
    const float kx = (1 - t) * (tmin.x + 12) + t * (tmax.x - 12);
    dl->AddCircleFilled(ImVec2(kx, c.y), 9.0f, col(on ? palette::on_accent : palette::text_light));

    Response resp = response_of(it);
    resp.changed = resp.clicked;
    report("toggle_switch", WidgetKind::CheckBox, label_text, it, on, t);
    return resp;
}

std::optional<std::size_t> segmented_control(std::string_view id_salt, std::span<const std::string> labels,
                                             std::optional<std::size_t> selected, Color32 container_fill,
                                             bool fit_to_text) {
    std::vector<float> widths;
    // The 8 is the margin of 4 on both sides. Three labels in 308 get 100 each. Counting at least
    // one label avoids dividing by zero when the list is empty; the box is then 8 wide and nothing
    // can be clicked.
    const float equal = (available_width() - 8) / static_cast<float>(std::max<std::size_t>(labels.size(), 1));
    for (const auto& l : labels)
        widths.push_back(fit_to_text ? text_size(l, Face::Semibold, kHelperTextSize).x + 28 : equal);
    float total = 8;
    for (float w : widths) total += w;

    const Rect box = place(ImVec2(total, 48));
    const ImGuiID base = id_from_text(id_salt);
    // ID 0 makes the container an item that takes no input itself; the segments below are the
    // controls.
    ImGui::ItemAdd(ImRect(box.min, box.max), 0);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(box.min, box.max, col(container_fill), 12.0f);
    if (container_fill != palette::panel_fill) dl->AddRect(box.min, box.max, col(palette::surface_line), 12.0f, 0, 1.0f);
    probe_report(ProbedWidget{"segmented_control", WidgetKind::Frame, std::string(id_salt), {}, {},
                              !items_disabled(), box, base});

    std::optional<std::size_t> clicked;
    float x = box.min.x + 4;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::uint64_t index = i;
        // Hashed from the position and seeded with the control's ID, so equal labels stay distinct
        // and a segment keeps its ID when its text changes.
        const ImGuiID id = ImHashData(&index, sizeof index, base);
        const Rect seg{ImVec2(x, box.min.y + 4), ImVec2(x + widths[i], box.min.y + 44)};
        x += widths[i];
        const Interaction it = interact(seg, id);
        if (it.pressed) clicked = i;
        // An empty `selected` equals no index, so no segment is then highlighted.
        const bool is_selected = selected == i;
        if (is_selected) dl->AddRectFilled(seg.min, seg.max, col(palette::accent), 8.0f);
        else if (it.hovered) dl->AddRectFilled(seg.min, seg.max, col(palette::icon_button_hover), 8.0f);
        const Color32 fg = is_selected ? palette::on_accent : it.hovered ? palette::text_light : palette::segment_text;
        const ImVec2 ts = text_size(labels[i], Face::Semibold, kHelperTextSize);
        const ImVec2 c = seg.center();
        paint_text(dl, ImVec2(std::floor(c.x - ts.x * 0.5f), std::floor(c.y - ts.y * 0.5f)), labels[i],
                   Face::Semibold, kHelperTextSize, fg);
        report("segment", WidgetKind::RadioButton, labels[i], it, is_selected);
    }
    return clicked;
}

namespace {

// Bytes of the UTF-8 text that hold its first `chars` characters.
std::size_t utf8_prefix(const ImGuiInputTextState& state, int chars) {
    // ImGui's edit state counts wide characters while the painted text is UTF-8: after one "é" the
    // count is 1 but the offset is 2 bytes.
    return static_cast<std::size_t>(ImTextCountUtf8BytesFromStr(state.TextW.Data, state.TextW.Data + chars));
}

}  // namespace

void paint_field_text(ImGuiID item, const Rect& r, ImVec2 pad, std::string_view text) {
    const float font_size = ImGui::GetFontSize();
    ImGuiContext& g = *GImGui;
    // While the field is being edited ImGui's own buffer is the text to show, with its scroll,
    // selection and cursor. At other times the caller's text is painted, without them.
    const ImGuiInputTextState* state = g.ActiveId == item ? ImGui::GetInputTextState(item) : nullptr;
    const std::string_view shown = state ? std::string_view(state->TextA.Data, static_cast<std::size_t>(state->CurLenA))
                                         : std::string_view(text);
    ImFont* f = ImGui::GetFont();
    const ImVec2 at(r.min.x + pad.x - (state ? state->ScrollX : 0.0f), r.min.y + pad.y);
    // Measures from the start of the text, so the separately painted pieces and the cursor line up
    // with each other.
    auto x_of = [&](std::size_t bytes) {
        return at.x + f->CalcTextSizeA(font_size, FLT_MAX, 0.0f, shown.data(), shown.data() + bytes).x;
    };
    auto paint = [&](std::size_t from, std::size_t to, Color32 colour) {
        if (from < to)
            ImGui::GetWindowDrawList()->AddText(f, font_size, ImVec2(x_of(from), at.y), col(colour),
                                                shown.data() + from, shown.data() + to);
    };
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(r.min, r.max, true);
    std::size_t sel_from = 0, sel_to = 0;
    if (state && state->HasSelection()) {
        // The selection's start lies after its end when it was made backwards: from 5 to 2 still
        // paints characters 2 to 5 as selected.
        sel_from = utf8_prefix(*state, std::min(state->Stb.select_start, state->Stb.select_end));
        sel_to = utf8_prefix(*state, std::max(state->Stb.select_start, state->Stb.select_end));
    }
    // Selected text on the selection fill in the selection's stroke colour.
    paint(0, sel_from, palette::text_light);
    paint(sel_from, sel_to, palette::on_accent);
    // With no selection both bounds are 0, so the two calls above paint nothing and this one
    // paints the whole text.
    paint(std::max(sel_from, sel_to), shown.size(), palette::text_light);
    if (state) {
        // Typing restarts the blink with the cursor on (ImGui's timer starts below 0 then).
        const bool on = state->CursorAnim <= 0.0f || std::fmod(state->CursorAnim, 1.0f) < 0.5f;
        if (on) {
            const float x = std::floor(x_of(utf8_prefix(*state, state->Stb.cursor)));
            dl->AddRectFilled(ImVec2(x, at.y), ImVec2(x + 2, at.y + font_size), col(kTextCursor));
        }
    }
    dl->PopClipRect();
}

Response text_field(const char* id, std::string& text, ImVec2 size, const char* hint) {
    const Rect r = place(size);
    // place() has already reserved the space; ImGui's cursor is put back at its corner so that the
    // input field covers the same rectangle.
    ImGui::SetCursorScreenPos(r.min);
    ImGui::SetNextItemWidth(size.x);
    const float font_size = ImGui::GetFontSize();
    // The vertical padding sets the height of ImGui's frame: a height of 40 with a font of 16
    // gives 12 above and below.
    const ImVec2 pad(ImGui::GetStyle().FramePadding.x, std::max((size.y - font_size) * 0.5f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pad);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0));  // painted below
    // The clear text colour also hides ImGui's own cursor. The hint stays visible, as ImGui draws
    // it in the disabled text colour.
    const bool changed = hint ? ImGui::InputTextWithHint(id, hint, &text) : ImGui::InputText(id, &text);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    add_focus_stop();
    // Reads ImGui's last item, so no other item may be submitted between the input field and these
    // queries.
    const ImGuiID item = ImGui::GetItemID();
    const bool hovered = ImGui::IsItemHovered();
    paint_field_text(item, r, pad, text);
    probe_report(ProbedWidget{"text_field", WidgetKind::Frame, id, {}, {}, !items_disabled(), r, item, text});
    return Response{hovered, false, changed, false, r};
}

}  // namespace glimmerframe
