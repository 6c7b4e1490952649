/*
 * Sets up the application object once and supplies helpers for start-up and the per-frame update.
 * App::create goes through dependent steps: fonts and style, then settings, logo, engine and
 * window handle, and after those the tray, which is handed the engine and window handles. A
 * failure of the fonts, the logo or the tray costs only that feature, and create still returns an
 * App. Flags that later frames read, such as start_hidden and guide_open, are worked out last from
 * the settings, the arguments and the tray's outcome.
 */
#include "app/app.h"

#include "app/bars.h"
#include "app/fonts.h"
#include "app/theme.h"
#include "base/assets.h"
#include "base/logging.h"
#include "media/picture.h"
#include "records/folders.h"

GF_DECLARE_ASSET(logo_png)

namespace glimmerframe {
namespace {

ImVec4 rgb(int r, int g, int b, int a = 255) { return Color32{std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), std::uint8_t(a)}.vec4(); }

// An image that cannot be decoded gives no texture rather than an error, so users of the logo must
// cope with an empty optional. The pixels are moved out of the decoded picture, which is not used
// afterwards.
std::optional<TextureHandle> load_logo(GuiContext& context) {
    auto picture = decode_picture(GF_ASSET(logo_png));
    if (!picture.ok()) return std::nullopt;
    RgbaImage image{static_cast<std::uint32_t>(picture->width), static_cast<std::uint32_t>(picture->height),
                    std::move(picture->rgba)};
    return context.load_texture("logo", image);
}

}  // namespace

bool minimized_requested(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--minimized") return true;
    return false;
}

bool take_start_hidden(std::uint32_t& frame_count, bool& start_hidden) {
    // Counting stops at the maximum instead of wrapping to zero, so a very long run never looks
    // like a fresh start.
    if (frame_count < UINT32_MAX) ++frame_count;
    // The count is raised first, so with a counter that began at 0 the tenth call sees 10 and
    // answers true. Clearing the flag makes that answer come once: call 11 returns false.
    if (frame_count >= 10 && start_hidden) {
        start_hidden = false;
        return true;
    }
    return false;
}

void install_app_style(ImGuiStyle& style) {
    ImGui::StyleColorsDark(&style);
    style.FrameRounding = 10;
    style.GrabRounding = 10;
    style.PopupRounding = 10;
    style.ChildRounding = 10;
    style.TabRounding = 10;
    style.ScrollbarRounding = 10;
    style.WindowRounding = 14;
    style.WindowBorderSize = 1;
    style.FrameBorderSize = 1;
    style.PopupBorderSize = 1;
    style.ItemSpacing = ImVec2(8, 8);
    style.FramePadding = ImVec2(14, 8);

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = palette::text_light.vec4();
    c[ImGuiCol_TextDisabled] = palette::text_muted.vec4();
    c[ImGuiCol_WindowBg] = palette::window_fill.vec4();
    c[ImGuiCol_ChildBg] = rgb(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = palette::window_fill.vec4();
    c[ImGuiCol_Border] = palette::surface_line.vec4();
    c[ImGuiCol_FrameBg] = palette::panel_fill.vec4();  // text fields
    c[ImGuiCol_FrameBgHovered] = rgb(38, 37, 43);
    c[ImGuiCol_FrameBgActive] = rgb(38, 37, 43);
    c[ImGuiCol_Button] = palette::chip_fill.vec4();
    c[ImGuiCol_ButtonHovered] = rgb(38, 37, 43);
    c[ImGuiCol_ButtonActive] = rgb(38, 37, 43);
    c[ImGuiCol_Header] = rgb(27, 27, 27);
    c[ImGuiCol_HeaderHovered] = rgb(38, 37, 43);
    c[ImGuiCol_HeaderActive] = rgb(38, 37, 43);
    c[ImGuiCol_Separator] = palette::surface_line.vec4();
    c[ImGuiCol_TitleBg] = palette::window_fill.vec4();
    c[ImGuiCol_TitleBgActive] = palette::window_fill.vec4();
    c[ImGuiCol_TitleBgCollapsed] = palette::window_fill.vec4();
    c[ImGuiCol_CheckMark] = palette::accent.vec4();
    c[ImGuiCol_SliderGrab] = palette::accent.vec4();
    c[ImGuiCol_SliderGrabActive] = palette::accent.vec4();
    c[ImGuiCol_TextSelectedBg] = palette::accent.vec4();
    // Resize grips and the window edges being dragged, in the theme's colours.
    c[ImGuiCol_ResizeGrip] = palette::border_subtle.vec4();
    c[ImGuiCol_ResizeGripHovered] = palette::text_muted.vec4();
    c[ImGuiCol_ResizeGripActive] = palette::accent.vec4();
    c[ImGuiCol_SeparatorHovered] = palette::text_muted.vec4();
    c[ImGuiCol_SeparatorActive] = palette::accent.vec4();
    c[ImGuiCol_TableRowBgAlt] = rgb(18, 18, 20);
    // The update paints its own focus ring.
    c[ImGuiCol_NavHighlight] = rgb(0, 0, 0, 0);
}

App::~App() = default;

std::unique_ptr<App> App::create(std::shared_ptr<GuiContext> context, AppStartOptions options) {
    ImGuiIO& io = ImGui::GetIO();
    // An atlas that already holds the fonts is left alone. A failed installation is logged and
    // start-up goes on.
    if (!fonts_installed_in(*io.Fonts)) {
        if (auto st = install_fonts(*io.Fonts); !st.ok())
            logging::get(kAppLogTarget)->error("{}", st.error().to_string());
    }
    install_app_style(ImGui::GetStyle());

    Settings settings = load_settings();
    auto app = std::make_unique<App>();
    app->logo_texture = load_logo(*context);
    app->engine_handle = engine_start(settings, options.engine_threads);
    app->window_handle = make_window_handle(context);
    app->side_state.context = context;

    if (options.start_tray) {
        TrayStart start{"Waiting for a phone", app->engine_handle,
                        app->engine_handle, app->window_handle};
        auto tray = options.start_tray(std::move(start));
        if (tray.ok())
            app->tray_handle = std::move(*tray);
        else
            logging::get(kTrayLogTarget)->warn("no tray icon: {}", tray.error().to_string());
    }
    app->autostart_on = autostart_enabled();
    app->guide_open = !settings.onboarded;
    // Depends on the tray's outcome, so it has to follow the tray block: without an icon the
    // request to start hidden is dropped and the window stays visible.
    app->start_hidden = minimized_requested(options.args) && app->tray_handle.has_value();
    // Moved last, because the engine start and the guide flag above still read these settings.
    app->settings_draft = std::move(settings);
    app->started_at = std::chrono::steady_clock::now();
    return app;
}

}  // namespace glimmerframe
