// The desktop application's state, its one-time set-up on the window's
// thread, and the per-frame update that draws the window from one engine
// status snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/background_job.h"
#include "app/gui_context.h"
#include "app/guide.h"
#include "app/health_history.h"
#include "app/licenses.h"
#include "app/look_previews.h"
#include "app/panels/preview_panel.h"
#include "app/panels/side_panel.h"
#include "app/runner.h"
#include "app/settings_window.h"
#include "app/strip/strip.h"
#include "app/tray.h"
#include "app/window_handle.h"
#include "engine/engine.h"
#include "engine/status.h"

namespace glimmerframe {

inline constexpr const char* kAppLogTarget = "glimmerframe_app";

struct AppStartOptions {
    std::vector<std::string> args;  // the program's arguments, its path included
    EngineThreads engine_threads;
    TrayStarter start_tray;  // empty: no tray
};

struct App final : RunnerApp {
    EngineHandle engine_handle;
    std::optional<TextureHandle> logo_texture;
    std::optional<TextureHandle> preview_texture;
    Settings settings_draft;
    std::string address_text;
    std::optional<std::string> address_error;
    std::optional<BackgroundJob<std::optional<std::string>>> captures_picker;
    std::optional<std::string> autostart_error;
    std::uint64_t guide_page = 0;
    bool settings_open = false;
    bool licenses_open = false;
    bool guide_open = false;
    bool guide_started_pairing = false;
    bool autostart_on = false;
    std::uint8_t side_tab = 0;
    PreviewFit preview_fit = PreviewFit::Auto;
    LookPreviews look_previews;
    BackgroundPanelState background_state;
    SidePanelState side_state;
    PreviewPanelState preview_state;
    StripState strip_state;
    SettingsWindowState settings_state;
    std::deque<HealthSample> health_samples;
    std::optional<HealthBaseline> health_baseline;
    std::chrono::steady_clock::time_point started_at;
    WindowHandle window_handle;
    std::optional<TrayHandle> tray_handle;
    std::uint32_t frame_count = 0;
    bool start_hidden = false;
    bool focus_ring = false;
    std::optional<std::uint64_t> last_preview_seq;

    App() = default;
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Fonts and style into the current ImGui context, settings, logo, engine,
    // window handle, tray, --minimized and autostart. Never fails.
    static std::unique_ptr<App> create(std::shared_ptr<GuiContext> context, AppStartOptions options);

    void update(GuiContext& context) override;
    std::array<float, 4> clear_colour() const override {
        return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f};
    }
};

// What the update draws from the frame's status: the bars, the panels, and
// the windows and dialogs that are open.
void draw_window(App& app, const EngineStatus& status);

// Any argument, the program's path included, is exactly "--minimized".
bool minimized_requested(const std::vector<std::string>& args);

// The start-hidden step of one frame: counts the frame and tells whether
// the window is to be hidden now (the tenth frame of a start that asked).
bool take_start_hidden(std::uint32_t& frame_count, bool& start_hidden);

// The update's ImGui style: spacing and the colours of the dark theme.
void install_app_style(ImGuiStyle& style);

}  // namespace glimmerframe
