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

#include "app/app.h"
#include "app/fonts.h"
#include "app/runner.h"
#include "helpers/temp_dir.h"
#include "records/settings.h"
#include "ui/ui_harness.h"

namespace glimmerframe::testing {

class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline ImFontAtlas* panel_test_atlas() {
    static ImFontAtlas* atlas = [] {
        auto* a = new ImFontAtlas();
        if (auto st = install_fonts(*a); !st.ok()) std::abort();
        return a;
    }();
    return atlas;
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
          runner_(panel_test_atlas()) {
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

    // The slider of this label (its value row has the same label).
    Rect slider_rect(std::string_view label) const {
        for (const ProbedWidget* w : ui_->probe().by_helper("slider"))
            if (w->label == label) return w->rect;
        ADD_FAILURE() << "no slider " << label;
        return {};
    }
    // Presses at x = from on the slider, moves to x = to in four frames, releases.
    void drag_slider(std::string_view label, float from, float to) {
        const float y = slider_rect(label).center().y;
        ui_->move_to(ImVec2(from, y));
        ui_->frame();
        ui_->set_button(true);
        ui_->frame();
        for (int i = 1; i <= 4; ++i) {
            ui_->move_to(ImVec2(from + (to - from) * i / 4, y));
            ui_->frame();
        }
        ui_->set_button(false);
        ui_->frame();
    }

    std::filesystem::path config_folder() const { return home_.path() / "config" / "glimmerframe"; }
    std::filesystem::path settings_file() const { return config_folder() / "settings.json"; }
    Settings saved() const { return load_settings_from(config_folder()); }
    Effects in_force() const { return engine_status(app_->engine_handle).settings.effects; }

    TempDir home_;
    ScopedEnvVar config_, home_env_, path_;
    HeadlessRunner runner_;
    std::unique_ptr<App> app_;
    std::unique_ptr<UiHarness> ui_;
    std::optional<PhoneStatus> phone_;
    std::optional<VirtualCameraStatus> camera_;
};

}  // namespace glimmerframe::testing
