// Horizontal rows on top of ImGui's top-to-bottom layout: items placed left to
// right or right to left (the first item at the right edge), vertically
// centred in a row at least as high as asked. Every theme helper reserves
// its space through place(), so helpers work inside either kind of row.
#pragma once

#include <optional>

#include <imgui.h>

#include "app/theme.h"

namespace glimmerframe {

enum class Direction { LeftToRight, RightToLeft };

// Opens a row over the space left in the enclosing row (same top and height),
// or, outside any row, over the rest of the window's line at the cursor.
void begin_row(Direction direction, float min_height = 0.0f);
// Closes the row; an outermost row moves the cursor below itself.
void end_row();

// Reserves one item of the given size in the current row (or at ImGui's
// cursor outside rows) and returns where it lies.
Rect place(ImVec2 size);
// The innermost open row's direction; none outside rows.
std::optional<Direction> current_row_direction();

// Width left for items in the current row or line.
float available_width();

// Closes the row when leaving the scope.
class RowScope {
public:
    explicit RowScope(Direction direction, float min_height = 0.0f) { begin_row(direction, min_height); }
    ~RowScope() { end_row(); }
    RowScope(const RowScope&) = delete;
    RowScope& operator=(const RowScope&) = delete;
};

}  // namespace glimmerframe
