// An App without engine threads in a private home folder, drawn by a
// headless UI harness inside a side-panel-sized child: the panels' tests
// click through it and read the engine's settings and settings.json back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "helpers/scoped_env.h"
#include "app/app.h"
#include "app/fonts.h"
#include "app/runner.h"
#include "engine/commands.h"
#include "helpers/fake_phone.h"
#include "helpers/media_helpers.h"
#include "link/identity.h"
#include "helpers/temp_dir.h"
#include "records/settings.h"
#include "ui/ui_harness.h"

namespace glimmerframe::testing {

// The slider of this label in the last frame (its value row has the same label).
inline Rect slider_rect(const UiHarness& ui, std::string_view label) {
    for (const ProbedWidget* w : ui.probe().by_helper("slider"))
        if (w->label == label) return w->rect;
    ADD_FAILURE() << "no slider " << label;
    return {};
}

// Presses at x = from on the slider, moves to x = to in five frames (calling
// `each_step` after each) and releases.
inline void drag_slider(UiHarness& ui, std::string_view label, float from, float to,
                        const std::function<void()>& each_step = {}) {
    const float y = slider_rect(ui, label).center().y;
    ui.move_to(ImVec2(from, y));
    ui.frame();
    ui.set_button(true);
    ui.frame();
    for (int i = 1; i <= 5; ++i) {
        ui.move_to(ImVec2(from + (to - from) * i / 5, y));
        ui.frame();
        if (each_step) each_step();
    }
    ui.set_button(false);
    ui.frame();
}

inline void connect_by_address(App& app, const FakePhone& phone) {
    post_engine_command(*app.engine_handle.state, *app.engine_handle.link,
                        Target::address(SocketAddress::v4({127, 0, 0, 1}, static_cast<uint16_t>(phone.port()))));
}

class PanelFixture : public ::testing::Test {
protected:
    // A column taller than the window's lets every control of a long tab be
    // clicked without scrolling.
    explicit PanelFixture(std::optional<Settings> settings = std::nullopt, float column_height = 720)
        : home_("gf-panels"),
          config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
          home_env_("HOME", home_.path().string()),
          path_("PATH", (home_.path() / "no-programs").string()),  // no pactl: no microphone
          runner_(shared_font_atlas()) {
        if (settings) (void)save_settings_to(config_folder(), *settings);
        AppStartOptions options;
        options.args = {"glimmerframe-app"};
        app_ = App::create(runner_.context(), options);
        ui_ = std::make_unique<UiHarness>(ImVec2(1280, column_height + 80));
        ui_->show([this, column_height] {
            ImGui::BeginChild("##side_test", ImVec2(344, column_height));
            side_panel(*app_, status());
            ImGui::EndChild();
        });
        ui_->frame();
    }

    // The engine's snapshot with the test's phone and camera status put in.
    EngineStatus status() const {
        EngineStatus s = engine_status(app_->engine_handle);
        if (phone_) s.phone = phone_;
        if (camera_) s.camera_status = *camera_;
        return s;
    }

    Rect slider_rect(std::string_view label) const { return testing::slider_rect(*ui_, label); }
    void drag_slider(std::string_view label, float from, float to) { testing::drag_slider(*ui_, label, from, to); }

    std::filesystem::path config_folder() const { return home_.path() / "config" / "glimmerframe"; }
    std::filesystem::path settings_file() const { return config_folder() / "settings.json"; }
    Settings saved() const { return load_settings_from(config_folder()); }
    Effects in_force() const { return engine_status(app_->engine_handle).settings.effects; }

    TempDir home_;
    ScopedEnv config_, home_env_, path_;
    HeadlessRunner runner_;
    std::unique_ptr<App> app_;
    std::unique_ptr<UiHarness> ui_;
    std::optional<PhoneStatus> phone_;
    std::optional<VirtualCameraStatus> camera_;
};

}  // namespace glimmerframe::testing
