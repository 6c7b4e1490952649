/*
 * Draws the Background section and turns its clicks into new effects. Each frame it first collects
 * a finished image choice, then notes the values of the background in force, and only then draws
 * the controls, so a switch of mode can restore what was last used. Changes are built on a copy of
 * the current effects with only the background replaced, so the other effects are kept. Clicks
 * take effect at once and are saved, while a blur drag is applied unsaved until it ends. The image
 * chooser runs on its own thread and is polled from here.
 */
#include "app/panels/background_panel.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/app.h"
#include "app/layout.h"
#include "app/panels/looks_panel.h"
#include "app/panels/panel_widgets.h"
#include "app/widgets.h"
#include "base/text.h"
#include "media/background/builtin.h"

namespace glimmerframe {
namespace {

constexpr std::string_view kBuiltinPrefix = "builtin:";
constexpr std::uint32_t kThumbnailWidth = 192;

// The results are positions in the mode selector's list: 0 for Off, 1 for Blur, 2 for Image. The
// two must stay in step.
std::size_t mode_index(const Background& background) {
    if (background.blur()) return 1;
    if (background.image()) return 2;
    return 0;
}

// Runs every frame ahead of the mode selector, so the values are already kept when the user leaves
// a mode. A built-in picture updates only last_picture; own_picture stays, and with it the "Your
// image" tile.
void remember_mode_values(BackgroundPanelState& state, const Background& background) {
    if (const auto* blur = background.blur()) state.last_blur_strength = blur->strength;
    if (const auto* image = background.image()) {
        state.last_picture = image->path;
        if (!image->path.starts_with(kBuiltinPrefix)) state.own_picture = image->path;
    }
}

void mode_selector(App& app, const Effects& current) {
    static const std::array<std::string, 3> kModes = {"Off", "Blur", "Image"};
    const std::size_t selected = mode_index(current.background);
    const auto picked = segmented_control("background", kModes, selected, palette::panel_fill, false);
    if (!picked || *picked == selected) return;
    const BackgroundPanelState& state = app.background_state;
    if (*picked == 0) set_background(current, app, Background::Off{});
    if (*picked == 1) set_background(current, app, Background::Blur{state.last_blur_strength});
    // With no picture remembered yet, the first switch to Image falls back to "builtin:studio".
    if (*picked == 2)
        set_background(current, app,
                       Background::Image{state.last_picture.value_or(std::string(kBuiltinPrefix) + "studio")});
}

// The slider works in whole percent while the effect stores a fraction: a strength of 0.6 is shown
// as 60 and goes back as 60 / 100.
void blur_content(App& app, const Effects& current, float strength) {
    label_value_row("Strength", adjustment_text(strength));
    double value = static_cast<double>(strength) * 100.0;
    const Response r = slider(value, 0, 100, 1, "Blur strength");
    if (!r.changed && !r.drag_stopped) return;
    // A change made while the slider isn't held, such as a single step, has no drag end to wait
    // for, so it counts as finished at once. IsItemActive refers to the last item, so nothing may
    // be drawn between the slider and this line.
    const bool finished = r.drag_stopped || (r.changed && !ImGui::IsItemActive());
    Effects next = current;
    next.background = Background::Blur{static_cast<float>(value / 100.0)};
    if (finished) {
        app.look_previews.pending_effects.reset();
        put_effects_in_force(app, std::move(next), true);
        return;
    }
    // In mid-drag the effects are applied without saving, and only if they differ. They are also
    // kept as pending until a finished change clears them.
    if (!(next == current)) put_effects_in_force(app, next, false);
    app.look_previews.pending_effects = std::move(next);
}

void render_thumbnails(BackgroundPanelState& state, GuiContext& context, float aspect) {
    const std::uint32_t height = background_thumbnail_height(aspect);
    // Rendering is skipped while the size is unchanged, so this is cheap to call every frame. Only
    // a new aspect ratio that alters the rounded height renders the pictures again.
    if (state.thumbnail_size == std::pair(kThumbnailWidth, height)) return;
    for (std::size_t i = 0; i < kBuiltinBackgrounds.size(); ++i) {
        auto bytes = render_builtin_background(kBuiltinBackgrounds[i].id, kThumbnailWidth, height);
        if (!bytes) continue;
        const RgbaImage image{kThumbnailWidth, height, std::move(*bytes)};
        // A slot that already has a texture gets its pixels replaced, so its handle is kept; an
        // empty one gets a new texture named after the picture's ID.
        auto& slot = state.builtin_thumbnails[i];
        if (slot)
            context.replace_texture(*slot, image);
        else
            slot = context.load_texture("bg-" + std::string(kBuiltinBackgrounds[i].id), image);
    }
    state.thumbnail_size = std::pair(kThumbnailWidth, height);
}

void picture_tiles(App& app, const Effects& current, float aspect) {
    const std::vector<BackgroundChoice> choices = background_choices(app.background_state);
    const auto* image = current.background.image();
    // Three tiles and two gaps of 8 fill a row: a width of 616 gives (616 - 16) / 3 = 200.
    // Rounding down keeps the third tile from overflowing.
    const float tile_width = std::floor((available_width() - 16) / 3);
    std::optional<std::string> picked;
    ImGui::PushID("backgrounds");
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
    for (std::size_t first = 0; first < choices.size(); first += 3) {
        RowScope row(Direction::LeftToRight);
        for (std::size_t i = first; i < std::min(first + 3, choices.size()); ++i) {
            const BackgroundChoice& c = choices[i];
            const bool selected = image && image->path == c.value;
            if (picture_tile(c.thumbnail, c.label, selected, tile_width, aspect).clicked && !selected) picked = c.value;
        }
    }
    ImGui::PopStyleVar();
    ImGui::PopID();
    // The choice is applied after the loop, once the style and ID stacks are back as they were.
    if (picked) set_background(current, app, Background::Image{*picked});
}

void own_picture_row(App& app) {
    BackgroundPanelState& state = app.background_state;
    RowScope row(Direction::LeftToRight);
    // Read once so that BeginDisabled and EndDisabled agree, whatever happens to the picker in
    // this frame.
    const bool running = state.image_picker.has_value();
    if (running) ImGui::BeginDisabled();
    const bool clicked = secondary_button("Choose image…").clicked;
    if (running) ImGui::EndDisabled();
    if (clicked && !running) {
        state.picker_error.reset();
        // The job captures copies of the chooser and the shared context, so its thread doesn't
        // reach into the panel's state.
        state.image_picker = BackgroundJob<std::optional<ImagePick>>::start(
            [pick = state.pick_image, context = app.side_state.context] { return pick(context); });
    }
    if (state.image_picker) label("Choosing…", Face::Regular, 12, palette::text_muted);
}

}  // namespace

std::uint32_t background_thumbnail_height(float aspect) {
    // An aspect of 16:9 gives 192 / 1.78, or 108. Zero and negative ratios are raised to 0.1,
    // giving 1920, which is clamped to 768. For NaN the test h > 0 fails, so the cast gets 2
    // rather than an undefined value.
    const double h = std::round(192.0 / std::max(static_cast<double>(aspect), 0.1));
    return static_cast<std::uint32_t>(std::clamp(h > 0 ? h : 0.0, 2.0, 768.0));
}

std::vector<BackgroundChoice> background_choices(const BackgroundPanelState& state) {
    std::vector<BackgroundChoice> choices;
    for (std::size_t i = 0; i < kBuiltinBackgrounds.size(); ++i)
        choices.push_back({state.builtin_thumbnails[i], std::string(kBuiltinBackgrounds[i].label),
                           std::string(kBuiltinPrefix) + std::string(kBuiltinBackgrounds[i].id)});
    if (state.own_picture) choices.push_back({std::nullopt, "Your image", *state.own_picture});
    return choices;
}

void collect_image_pick(App& app, const Effects& current) {
    BackgroundPanelState& state = app.background_state;
    if (state.image_picker && state.image_picker->finished()) {
        // The job is moved out and its slot emptied before take(), so even if that throws, the
        // button is enabled again.
        auto picker = std::move(*state.image_picker);
        state.image_picker.reset();
        std::optional<ImagePick> pick;
        try {
            pick = picker.take();
        } catch (...) {
            // The chooser's thread failed: nothing to show for it.
        }
        // A message from the chooser comes first, then the check that the path is valid UTF-8;
        // only a path that passes both is applied and saved. An empty pick changes nothing.
        if (pick && pick->message) {
            state.picker_error = *pick->message;
        } else if (pick && !is_valid_utf8(pick->path)) {
            state.picker_error = kBadFileNameText;
        } else if (pick) {
            state.picker_error.reset();
            state.own_picture = pick->path;
            app.look_previews.pending_effects.reset();
            Effects next = current;
            next.background = Background::Image{pick->path};
            put_effects_in_force(app, std::move(next), true);
        }
    }
    // While the chooser is still running, another frame is requested, so that its end is noticed
    // without the user touching the window.
    if (state.image_picker && app.side_state.context) app.side_state.context->request_repaint();
}

void set_background(const Effects& current, App& app, Background background) {
    // A leftover blur drag and an old picker error both belong to the previous choice, so they are
    // dropped before the new background is put in force.
    app.look_previews.pending_effects.reset();
    app.background_state.picker_error.reset();
    Effects next = current;
    next.background = std::move(background);
    put_effects_in_force(app, std::move(next), true);
}

void background_section(App& app, const Effects& current, float aspect) {
    collect_image_pick(app, current);
    remember_mode_values(app.background_state, current.background);
    section_caption("Background");
    mode_selector(app, current);
    if (const auto* blur = current.background.blur()) blur_content(app, current, blur->strength);
    if (current.background.image()) {
        if (app.side_state.context) render_thumbnails(app.background_state, *app.side_state.context, aspect);
        picture_tiles(app, current, aspect);
        own_picture_row(app);
    }
    if (app.background_state.picker_error)
        wrapped_label(*app.background_state.picker_error, Face::Regular, 12, palette::error_red, available_width());
}

}  // namespace glimmerframe
