// The window runner: a GLFW window with an OpenGL 3.3 context and ImGui,
// driving the application's per-frame update until the window closes; and a
// headless runner (no window, no GPU) that tests drive frame by frame.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/gui_context.h"
#include "base/error.h"

namespace glimmerframe {

struct WindowOptions {
    std::string title = "Glimmer Frame";
    std::string app_id;  // X11 class and instance name
    int width = 1280;
    int height = 800;
    int min_width = 960;
    int min_height = 600;
    std::optional<RgbaImage> icon;
};

// What the runner asks of the application.
class RunnerApp {
public:
    virtual ~RunnerApp() = default;
    virtual void update(GuiContext& context) = 0;
    virtual std::array<float, 4> clear_colour() const = 0;
};

using AppCreator = std::function<std::unique_ptr<RunnerApp>(std::shared_ptr<GuiContext>)>;

// Opens the window, calls `create` once with its context and runs frames
// until the window closes (a close the update did not cancel). Errors: no
// display, no OpenGL 3.3.
Status run_native(const std::string& app_name, const WindowOptions& options, const AppCreator& create);

// ImGui::NewFrame as every runner calls it. ImGui 1.86 reads Tab in NewFrame,
// from its place in the key map, for its own tabbing (text fields only) and
// for its window list on Ctrl+Tab; the window has no window switcher and
// moves the focus itself (focus_order.h), so Tab is kept from NewFrame.
void begin_gui_frame();

// A context whose textures are counted, not uploaded.
class HeadlessContext : public GuiContext {
public:
    TextureHandle load_texture(const std::string& name, RgbaView image) override;
    void replace_texture(TextureHandle& texture, RgbaView image) override;
    void free_texture(const TextureHandle& texture) override;

    // Uploads per texture name (load and replace alike), and the last image.
    int uploads(const std::string& name) const;
    // Textures loaded and not freed.
    int live_textures() const { return live_; }
    const RgbaImage* image(const std::string& name) const;

private:
    std::map<std::string, int> uploads_;
    std::map<std::string, RgbaImage> images_;
    std::intptr_t next_id_ = 1;
    int live_ = 0;
};

// ImGui with no back end over a shared, already built font atlas.
class HeadlessRunner {
public:
    explicit HeadlessRunner(ImFontAtlas* atlas, ImVec2 display = ImVec2(1280, 800));
    ~HeadlessRunner();
    HeadlessRunner(const HeadlessRunner&) = delete;
    HeadlessRunner& operator=(const HeadlessRunner&) = delete;

    std::shared_ptr<HeadlessContext> context() const { return context_; }
    ImGuiContext* imgui() const { return imgui_; }

    // One frame of `seconds`; `close_requested` as if the user closed the
    // window in it. Returns whether the window would close.
    bool frame(RunnerApp& app, double seconds = 1.0 / 30.0, bool close_requested = false);

private:
    ImGuiContext* imgui_ = nullptr;
    std::shared_ptr<HeadlessContext> context_;
};

}  // namespace glimmerframe
