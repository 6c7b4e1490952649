// Dialogs over the dimmed window. ImGui 1.86's own modals neither close on
// an outside click nor stay consistent when the state that shows them goes
// away between frames, so these are plain windows kept in front.
#pragma once

#include "app/theme.h"

namespace glimmerframe {

struct DialogFrame {
    Color32 fill = palette::window_fill;
    Color32 border = palette::surface_line;
    float margin = 16;
    float radius = 14;
    float content_width = 0;  // 0: as wide as the content
};

// Begins the dialog `id` (a fixed text) centred over a dimmed window.
// `dismissed` becomes true on a click outside it, or on Escape when
// `topmost`. Always pair with end_dialog().
void begin_dialog(const char* id, const DialogFrame& frame, bool topmost, bool& dismissed);
void end_dialog();

}  // namespace glimmerframe
