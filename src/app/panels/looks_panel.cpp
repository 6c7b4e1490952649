/*
 * Draws the Effects tab anew each frame: a grid of look tiles, four sliders and a Reset button,
 * all working on one Effects value. `effects_in_force` picks that value: `pending_effects` while a
 * slider edit is unfinished, else the settings in the status. Each edit made here copies the
 * current effects, changes the copy and hands it to `put_effects_in_force`, whose `save` flag is
 * false during a drag. Finished edits clear `pending_effects` first, as it would otherwise go on
 * hiding the saved settings.
 */
#include "app/panels/looks_panel.h"

#include <array>
#include <cmath>

#include "app/app.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/panels/background_panel.h"
#include "app/panels/panel_widgets.h"
#include "app/panels/preview_layout.h"
#include "app/panels/side_panel.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "engine/commands.h"

namespace glimmerframe {
namespace {

struct LookTile {
    Look look;
    const char* label;
};
// Tile order; the position indexes the look previews.
constexpr std::array<LookTile, kPreviewLookCount> kLookTiles{{
    {Look::None, "Original"},
    {Look::Warm, "Warm"},
    {Look::Cool, "Cool"},
    {Look::BlackWhite, "B&W"},
    {Look::Vivid, "Vivid"},
    {Look::Studio, "Studio"},
    {Look::Fade, "Fade"},
}};

// The pointer to member lets one loop read and write all four sliders, so a further adjustment
// needs a table entry and a test in `reset_enabled`.
struct Adjustment {
    const char* label;
    float Effects::*field;
};
constexpr std::array<Adjustment, 4> kAdjustments{{
    {"Brightness", &Effects::brightness},
    {"Contrast", &Effects::contrast},
    {"Saturation", &Effects::saturation},
    {"Warmth", &Effects::temperature},
}};

// The 16 is the two 8-point gaps between three tiles. Rounding down keeps the third tile inside
// the row: 320 points give 304 / 3 = 101.33, so 101 each and 319 in all.
float tile_width_for_three() { return std::floor((available_width() - 16) / 3); }

// Row r covers the tiles from 3r up to 3r + 2, cut off at the table's end, so row 2 starts at
// index 6, "Fade".
void look_row(App& app, const Effects& current, std::size_t row, float tile_width, float aspect) {
    ImGui::PushID(static_cast<int>(row));
    // The horizontal 8 must match the gaps `tile_width_for_three` subtracts. The inner block ends
    // the row before the style is popped.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
    {
        RowScope scope(Direction::LeftToRight);
        for (std::size_t i = row * 3; i < std::min<std::size_t>(row * 3 + 3, kLookTiles.size()); ++i) {
            const LookTile& tile = kLookTiles[i];
            const bool selected = tile.look == current.look;
            // A click on the tile already selected is ignored, so it causes no needless save.
            if (picture_tile(app.look_previews.textures[i], tile.label, selected, tile_width, aspect).clicked &&
                !selected) {
                app.look_previews.pending_effects.reset();
                // `current` may hold slider values not saved yet; starting from it keeps them when
                // the look changes.
                Effects next = current;
                next.look = tile.look;
                put_effects_in_force(app, std::move(next), true);
            }
        }
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
}

// Tells two events apart: `changed` while a value moves and `finished` once the edit is over. Both
// are gathered over all four sliders, so at most one call per frame goes out, and it carries the
// whole copy.
void adjust_section(App& app, const Effects& current) {
    Effects copy = current;
    bool changed = false, finished = false;
    for (const Adjustment& a : kAdjustments) {
        label_value_row(a.label, adjustment_text(copy.*a.field));
        // The slider works in hundredths of the field: 0.25 shows as 25, and 25 is stored as 0.25
        // again. The copy is written only on a change, so an untouched field isn't altered by the
        // round trip.
        double value = static_cast<double>(copy.*a.field) * 100.0;
        const Response r = slider(value, -100, 100, 1, a.label);
        const bool dragging = ImGui::IsItemActive();
        if (r.changed) copy.*a.field = adjustment_field(value);
        changed |= r.changed;
        // A change while the slider isn't being held has no later release to wait for, so it
        // counts as finished at once.
        finished |= r.drag_stopped || (r.changed && !dragging);
    }
    if (finished) {
        app.look_previews.pending_effects.reset();
        put_effects_in_force(app, std::move(copy), true);
    } else if (changed) {
        // The engine is called only if the copy really differs, but the pending value is set
        // either way so that the next frame shows the dragged position.
        if (!(copy == current)) put_effects_in_force(app, copy, false);
        app.look_previews.pending_effects = std::move(copy);
    }
}

void reset_button(App& app, const Effects& current) {
    const bool enabled = reset_enabled(current);
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = secondary_button("Reset").clicked;
    if (!enabled) ImGui::EndDisabled();
    if (!clicked || !enabled) return;
    app.look_previews.pending_effects.reset();
    // Starts from default effects and carries over only the background, which Reset leaves alone
    // and `reset_enabled` doesn't look at.
    Effects reset;
    reset.background = current.background;
    put_effects_in_force(app, std::move(reset), true);
}

}  // namespace

// The reference points into `app` or `status`, and clearing or replacing `pending_effects` would
// invalidate it. Callers that go on to edit must take a copy, as `effects_tab` does.
const Effects& effects_in_force(const App& app, const EngineStatus& status) {
    return app.look_previews.pending_effects ? *app.look_previews.pending_effects : status.settings.effects;
}

std::string adjustment_text(float field) {
    // For example, 0.125 gives 12.5 and shows "13"; -0.125 shows "-13".
    const double v = std::round(static_cast<double>(field) * 100.0);  // half away from zero
    return std::to_string(static_cast<long long>(v == 0 ? 0 : v));
}

float adjustment_field(double slider_value) { return static_cast<float>(slider_value / 100.0); }

bool reset_enabled(const Effects& effects) {
    return effects.look != Look::None || effects.brightness != 0 || effects.contrast != 0 ||
           effects.saturation != 0 || effects.temperature != 0;
}

float tile_picture_height(float tile_width, float aspect) {
    // The lower bound keeps a zero or negative aspect from dividing by zero: a tile 100 wide is
    // then at most 1000 high.
    return std::round(tile_width / std::max(aspect, 0.1f));
}

void put_effects_in_force(App& app, Effects effects, bool save) {
    report_settings_save(app,
                         set_effects(*app.engine_handle.state, *app.engine_handle.effects, std::move(effects), save));
}

Response picture_tile(const std::optional<TextureHandle>& picture, std::string_view label_text, bool selected,
                      float tile_width, float aspect) {
    const float picture_height = tile_picture_height(tile_width, aspect);
    // The extra 20 points under the picture hold the label and belong to the clickable area.
    const Rect r = place(ImVec2(tile_width, picture_height + 20));
    const ImGuiID id = id_from_text(label_text);
    const ClickArea area = click_area(r, id);
    hand_cursor_if(area.hovered);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 pmax(r.max.x, r.min.y + picture_height);
    if (picture)
        dl->AddImageRounded(picture->id, r.min, pmax, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 8.0f);
    else
        dl->AddRectFilled(r.min, pmax, col(palette::chip_fill), 8.0f);
    // Each outline is inset by half its thickness, 1 or 0.5, so it doesn't spill over the
    // picture's edge.
    if (selected)
        dl->AddRect(ImVec2(r.min.x + 1, r.min.y + 1), ImVec2(pmax.x - 1, pmax.y - 1), col(palette::accent), 8.0f, 0,
                    2.0f);
    else
        dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(pmax.x - 0.5f, pmax.y - 0.5f),
                    col(area.hovered ? palette::border_subtle : palette::surface_line), 8.0f, 0, 1.0f);
    const ImVec2 ts = text_size(label_text, Face::Regular, 12);
    paint_text(dl, ImVec2(std::floor(r.center().x - ts.x * 0.5f), pmax.y + 3), label_text, Face::Regular, 12,
               selected ? palette::accent : palette::text_muted);
    // The probe's value says whether a picture is shown (1) or the placeholder.
    probe_report(ProbedWidget{"picture_tile", WidgetKind::RadioButton, std::string(label_text),
                              picture ? std::optional<double>(1) : std::nullopt, selected, !items_disabled(), r, id});
    return Response{area.hovered, area.clicked, false, false, r};
}

void effects_tab(App& app, const EngineStatus& status) {
    app.look_previews.looks_panel_shown = true;
    const Effects current = effects_in_force(app, status);
    const float aspect = static_cast<float>(output_aspect(status.settings));

    section_caption("Looks");
    const float tile_width = tile_width_for_three();
    ImGui::PushID("looks");
    for (std::size_t row = 0; row < 3; ++row) look_row(app, current, row, tile_width, aspect);
    ImGui::PopID();
    vertical_space(4);
    divider();
    vertical_space(4);

    section_caption("Adjust");
    adjust_section(app, current);
    reset_button(app, current);
    vertical_space(4);
    divider();
    vertical_space(4);

    // Read again because the sliders or Reset may have set or cleared the pending effects since
    // `current` was copied.
    const Effects after_adjust = effects_in_force(app, status);
    background_section(app, after_adjust, aspect);
    wrapped_label("Effects are added on this computer, so they work with any phone and every video app.",
                  Face::Regular, 12, palette::text_muted, available_width());
}

}  // namespace glimmerframe
