// The theme's buttons, chips and controls. Each reserves its space in the
// current layout (see layout.h), paints itself and returns its response.
// IDs are taken from the text's bytes within the caller's ID scope; callers
// that show outside texts in a list wrap each entry in ImGui::PushID(index).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/icons.h"
#include "app/theme.h"

namespace glimmerframe {

Response primary_button(std::string_view text);
Response secondary_button(std::string_view text);
Response chip(bool selected, std::string_view text);
Response icon_button(Icon icon, std::string_view tooltip);
Response icon_chip(Icon icon, std::string_view label_text, bool active, bool show_label);

// A one-line text field `size` big bound to `text`, its ID from `id` (a
// fixed "##" name); `hint` shows while it is empty. ImGui edits the text;
// the text, its selection and the 2-point cursor (blinking 0.5 s on, 0.5 s
// off) are painted here, as ImGui 1.86 draws a 1-point cursor in the text's
// colour. Changed when the text changed this frame.
Response text_field(const char* id, std::string& text, ImVec2 size, const char* hint = nullptr);
// What text_field paints over an ImGui input field drawn with a clear text
// colour: its text, selected text dark on the selection, and the cursor.
// `r` is the field's frame, `pad` its frame padding.
void paint_field_text(ImGuiID item, const Rect& r, ImVec2 pad, std::string_view text);

// The text cursor of text_field.
inline constexpr Color32 kTextCursor{192, 222, 255};

// Requires min <= max and step > 0.
Response slider(double& value, double min, double max, double step, std::string_view label_text);
// Changes nothing itself: the caller inverts `on` when the response is changed.
Response toggle_switch(bool on, std::string_view label_text);
// Returns the index of the segment clicked in this frame.
std::optional<std::size_t> segmented_control(std::string_view id_salt, std::span<const std::string> labels,
                                             std::optional<std::size_t> selected, Color32 container_fill,
                                             bool fit_to_text);

// The value a pointer at x gives a slider whose track runs from x0 to x1.
double slider_value_at(double x, double x0, double x1, double min, double max, double step);
// One arrow-key step from `value`: direction -1 or +1.
double slider_step(double value, int direction, double min, double max, double step);

}  // namespace glimmerframe
