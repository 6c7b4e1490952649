/*
 * Keeps a stack of open rows and works out each item's position from the free space left in the
 * innermost one. begin_row carves a row out of its parent or the current line, place takes space
 * from one edge, and end_row gives the result back. Inside rows place leaves ImGui's cursor alone;
 * closing the outermost row reports the whole row to ImGui as one item. Each begin_row needs its
 * end_row, which RowScope ensures.
 */
#include "app/layout.h"

#include <algorithm>
#include <vector>

#include <imgui_internal.h>

namespace glimmerframe {

namespace {

struct Row {
    Direction direction;
    float left, right;    // the row's span
    float next_l, next_r;  // free space still left
    float top, height;
    bool empty = true;
};
std::vector<Row> g_rows;  // open rows, innermost last; GUI thread only

// All open rows share one top; a taller item makes all of them taller.
void grow_rows(float height) {
    for (auto& r : g_rows) r.height = std::max(r.height, height);
}

}  // namespace

void begin_row(Direction direction, float min_height) {
    Row row{direction, 0, 0, 0, 0, 0, min_height};
    if (g_rows.empty()) {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        row.left = pos.x;
        row.right = pos.x + std::max(ImGui::GetContentRegionAvail().x, 0.0f);
        row.top = pos.y;
    } else {
        const Row& parent = g_rows.back();
        const float gap = parent.empty ? 0.0f : ImGui::GetStyle().ItemSpacing.x;
        // The gap is taken on the side the parent fills from, and only when something already
        // stands there.
        row.left = parent.direction == Direction::LeftToRight ? parent.next_l + gap : parent.next_l;
        row.right = parent.direction == Direction::RightToLeft ? parent.next_r - gap : parent.next_r;
        row.top = parent.top;
        row.height = std::max(parent.height, min_height);
    }
    row.next_l = row.left;
    row.next_r = row.right;
    g_rows.push_back(row);
    grow_rows(row.height);
}

void end_row() {
    IM_ASSERT(!g_rows.empty());
    const Row row = g_rows.back();
    g_rows.pop_back();
    if (!g_rows.empty()) {
        // A nested row takes the rest of its parent's space.
        Row& parent = g_rows.back();
        // Both edges meet at the far end, so available_width reports 0 for the parent from here
        // on.
        parent.next_l = parent.next_r = parent.direction == Direction::LeftToRight ? row.right : row.left;
        parent.empty = false;
        return;
    }
    // Returns to the row's own corner first, so the space reserved does not depend on where the
    // cursor was moved in between.
    ImGui::SetCursorScreenPos(ImVec2(row.left, row.top));
    ImGui::ItemSize(ImVec2(row.right - row.left, row.height));
}

Rect place(ImVec2 size) {
    if (g_rows.empty()) {
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        ImGui::ItemSize(size);
        return Rect{pos, ImVec2(pos.x + size.x, pos.y + size.y)};
    }
    grow_rows(size.y);
    Row& row = g_rows.back();
    const float gap = row.empty ? 0.0f : ImGui::GetStyle().ItemSpacing.x;
    float x;
    if (row.direction == Direction::LeftToRight) {
        x = row.next_l + gap;
        row.next_l = x + size.x;
    } else {
        // Items grow leftwards from the right edge. With a right edge at 200 and a spacing of 8,
        // an item 50 wide starts at 150 and the next, 30 wide, at 112.
        x = row.next_r - gap - size.x;
        row.next_r = x;
    }
    row.empty = false;
    // Centres in the height known so far: a 20-point item in a 30-point row sits 5 points down. A
    // taller item placed later does not move it, so ask for enough min_height at the start.
    const float y = row.top + (row.height - size.y) * 0.5f;
    return Rect{ImVec2(x, y), ImVec2(x + size.x, y + size.y)};
}

std::optional<Direction> current_row_direction() {
    if (g_rows.empty()) return std::nullopt;
    return g_rows.back().direction;
}

float available_width() {
    if (g_rows.empty()) return std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    const Row& row = g_rows.back();
    const float gap = row.empty ? 0.0f : ImGui::GetStyle().ItemSpacing.x;
    return std::max(row.next_r - row.next_l - gap, 0.0f);
}

}  // namespace glimmerframe
