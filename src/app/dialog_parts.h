// Small helpers the pairing dialogs and the guide draw with: centred texts,
// a link-style text, the busy spinner, a framed box and the fixed-height
// gaps between their parts.
#pragma once

#include <functional>
#include <string_view>

#include "app/theme.h"

namespace glimmerframe {

// Extra vertical space of `points` before the next item, on top of the item spacing.
void gap(float points);

// A one-line text centred across the available width.
void centred_label(std::string_view text, Face face, float size, Color32 colour);

// A text without a button frame that clicks like a button.
Response link_text(std::string_view text, float size, Color32 colour);

// The busy spinner, `side` points square.
void spinner(float side);

struct BoxStyle {
    Color32 fill;
    Color32 border;
    float margin = 12;
    float radius = 14;
};
// A framed box as wide as the available width around what `body` draws.
void framed_box(std::string_view id, const BoxStyle& style, const std::function<void()>& body);

// Lays out `body` as a column of at most `width`, vertically centred in a
// band of `height` that starts at the cursor (its height comes from the
// previous frame, the first frame places it at the top).
void centred_column(std::string_view id, float width, float height, const std::function<void()>& body);

}  // namespace glimmerframe
