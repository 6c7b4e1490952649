/*
 * Runs ImGui frames without a window or renderer, so tests can work the widgets by label. The
 * input helpers only store pointer, button and key state; frame() hands it to ImGui, draws, and
 * leaves the widgets' rectangles in the probe. Looking up a widget therefore needs an earlier
 * frame that drew it, and each gesture is a series of state changes with a frame after each.
 */
#include "ui_harness.h"

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "app/focus_order.h"
#include "app/fonts.h"
#include "app/runner.h"

namespace glimmerframe::testing {

// Baking every size takes a while; all harnesses of a test program share it.
ImFontAtlas* shared_font_atlas() {
    // Built on the first call and not freed, so it outlives every harness that borrows it.
    static ImFontAtlas* atlas = [] {
        auto* a = new ImFontAtlas();
        auto st = install_fonts(*a);
        if (!st.ok()) {
            ADD_FAILURE() << st.error().to_string();
            std::abort();
        }
        return a;
    }();
    return atlas;
}

namespace {

constexpr ImGuiKey kKeys[] = {ImGuiKey_LeftArrow, ImGuiKey_RightArrow, ImGuiKey_UpArrow, ImGuiKey_DownArrow,
                              ImGuiKey_Tab,       ImGuiKey_Space,      ImGuiKey_Enter,     ImGuiKey_Escape};

}  // namespace

UiHarness::UiHarness(ImVec2 display) {
    context_ = ImGui::CreateContext(shared_font_atlas());
    // CreateContext does not switch to the new context when another is already current, so it is
    // selected explicitly.
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // as the window runner sets it
    // Maps each ImGui key to a slot in KeysDown, starting from 1: LeftArrow reads KeysDown[1],
    // Escape KeysDown[8]. frame() writes through the same map, so a key missing from kKeys has no
    // slot.
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) io.KeyMap[kKeys[i]] = i + 1;
    install_ui_probe(&probe_);
}

UiHarness::~UiHarness() {
    install_ui_probe(nullptr);
    // The atlas was passed in at creation, so ImGui leaves it alone here.
    ImGui::DestroyContext(context_);
}

void UiHarness::frame(double seconds) {
    // Another harness may have been current since the last frame.
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = static_cast<float>(seconds);
    now_ += seconds;
    io.MousePos = pointer_;
    io.MouseDown[0] = button_down_;
    io.MouseDown[1] = secondary_down_;
    // Wheel movement is an amount per frame, so it is handed over once and reset; buttons and
    // pointer persist until changed.
    io.MouseWheel = std::exchange(wheel_, 0.0f);
    // Keys as the window runner hands them over: at most one change a frame.
    for (const KeyEvent& e : keys_.take_frame()) io.KeysDown[io.KeyMap[e.key]] = e.down;
    probe_.begin_frame();
    begin_gui_frame();
    if (own_window_) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("harness", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    }
    if (draw_) draw_();
    // The whole window moves the focus itself; panels drawn alone get it here.
    if (own_window_) {
        ImGui::End();
        move_focus_by_tab();
    }
    ImGui::Render();
}

const ProbedWidget& UiHarness::widget(std::string_view label, int nth) const {
    const ProbedWidget* w = probe_.find(label, nth);
    if (!w) {
        ADD_FAILURE() << "no widget labelled \"" << label << "\" in the last frame";
        // Lets the test go on to report its failure instead of dereferencing null.
        static const ProbedWidget none;
        return none;
    }
    return *w;
}

void UiHarness::set_key(ImGuiKey key, bool down) { keys_.push(KeyEvent{key, down}); }

void UiHarness::click(std::string_view label, int nth) {
    // Copied, because the frames below refill the probe. The pointer rests on the widget for one
    // frame before the press, and press and release get separate frames since ImGui sees only the
    // state at each frame's start.
    const Rect r = widget(label, nth).rect;
    move_to(r.center());
    frame();
    set_button(true);
    frame();
    set_button(false);
    frame();
}

void UiHarness::right_click(std::string_view label, int nth) {
    const Rect r = widget(label, nth).rect;
    move_to(r.center());
    frame();
    set_secondary_button(true);
    frame();
    set_secondary_button(false);
    frame();
}

void UiHarness::drag(std::string_view label, float from, float to, int steps) {
    const Rect r = widget(label).rect;
    const float y = r.center().y;
    move_to(ImVec2(from, y));
    frame();
    set_button(true);
    frame();
    for (int i = 1; i <= steps; ++i) {
        // Moves in equal steps ending exactly on the target: from 100 to 200 in 4 steps visits
        // 125, 150, 175 and 200. The button is released a frame later, at the final position.
        move_to(ImVec2(from + (to - from) * i / steps, y));
        frame();
    }
    set_button(false);
    frame();
}

void UiHarness::press_keys(std::initializer_list<ImGuiKey> keys) {
    for (ImGuiKey k : keys) set_key(k, true);
    frame();
    for (ImGuiKey k : keys) set_key(k, false);
    frame();
}

}  // namespace glimmerframe::testing
