// Headless ImGui for UI tests: a context with no back end, the real font set
// baked once per process, a fake clock, and a UiProbe through which tests
// click, drag and read back what the helpers drew.
#pragma once

#include <functional>
#include <string_view>

#include <imgui.h>

#include "app/key_queue.h"
#include "app/ui_probe.h"

namespace glimmerframe::testing {

// The application's fonts, built once per test program.
ImFontAtlas* shared_font_atlas();

class UiHarness {
public:
    explicit UiHarness(ImVec2 display = ImVec2(1280, 800));
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // What every frame draws, inside one window that covers the display.
    void show(std::function<void()> draw) {
        draw_ = std::move(draw);
        own_window_ = true;
    }
    // What every frame draws, as windows of its own (the whole window's panels).
    void show_windows(std::function<void()> draw) {
        draw_ = std::move(draw);
        own_window_ = false;
    }
    // Runs one frame that lasts `seconds` of the fake clock.
    void frame(double seconds = 1.0 / 60.0);

    const UiProbe& probe() const { return probe_; }
    // The widget with this label in the last frame; fails the test if absent.
    const ProbedWidget& widget(std::string_view label, int nth = 0) const;

    // Pointer and keys, each taking effect in the next frame; keys queue as
    // the window runner queues them.
    void move_to(ImVec2 pos) { pointer_ = pos; }
    void set_button(bool down) { button_down_ = down; }
    void set_secondary_button(bool down) { secondary_down_ = down; }
    void set_key(ImGuiKey key, bool down);
    // Turns the mouse wheel by `notches` (positive: away, scrolling up) in the next frame.
    void wheel(float notches) { wheel_ = notches; }

    // Hovers, presses and releases over the labelled widget (three frames).
    void click(std::string_view label, int nth = 0);
    // The same with the secondary (right) button.
    void right_click(std::string_view label, int nth = 0);
    // Presses at the widget's x = from, moves to x = to in `steps` frames and
    // releases there, all at its vertical centre.
    void drag(std::string_view label, float from, float to, int steps = 4);
    // Presses the keys together in one frame and releases them in the next.
    void press_keys(std::initializer_list<ImGuiKey> keys);

    double now() const { return now_; }

    // The engine's status snapshot builder joins here when the engine core
    // provides EngineStatus.

private:
    ImGuiContext* context_ = nullptr;
    UiProbe probe_;
    std::function<void()> draw_;
    bool own_window_ = true;
    ImVec2 pointer_{-1000, -1000};
    bool button_down_ = false;
    bool secondary_down_ = false;
    float wheel_ = 0;
    KeyEventQueue keys_;
    double now_ = 0;
};

}  // namespace glimmerframe::testing
