// Draws every theme helper and icon in a real window, for screenshots.
// With --layout FILE it writes, after a few frames, where each widget lies
// (helper, label and rectangle in window coordinates, tab-separated).
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/fonts.h"
#include "app/icons.h"
#include "app/layout.h"
#include "app/theme.h"
#include "app/ui_probe.h"
#include "app/widgets.h"

using namespace glimmerframe;

namespace {

// Indexed by the numeric value of Icon in draw(), so the names must follow the enumerators' order.
// A surplus name won't compile, but a missing one leaves a null pointer at the end.
const char* const kIconNames[kIconCount] = {"Gear", "ChevronDown", "Mirror", "Bolt", "Dot",
                                            "Photo", "Play", "Plus", "Mic", "MicOff"};

// What the controls show, kept between frames. A toggle reports only that it was changed and
// draw() flips the value; tab and lens hold indexes, so the gallery opens on "Looks" (0) and
// "Main" (1).
struct State {
    bool mirror = true;
    bool hdr = false;
    double gain = 6;
    std::optional<std::size_t> tab = 0;
    std::optional<std::size_t> lens = 1;
};

void draw(State& s) {
    section_caption("Paired phones");
    dot_then_label(palette::ok_green, "Connected");
    dot_then_label(palette::error_red, "Not connected");
    label_then_dot(palette::warn_amber, "Busy");
    label("Searching for phones… › · × Γιώργος Андрей", Face::Regular, 14, palette::text_muted);
    label(semibold_text("Semibold text"));
    label_value_row("Frame rate", "30 fps");
    setting_row("Mirror my video", [&] {
        if (toggle_switch(s.mirror, "Mirror").changed) s.mirror = !s.mirror;
    });
    setting_row("High dynamic range", [&] {
        if (toggle_switch(s.hdr, "HDR").changed) s.hdr = !s.hdr;
    });
    divider();
    {
        // The braces end this row before the slider is laid out; the icon row further down lasts
        // until draw() returns.
        RowScope row(Direction::LeftToRight);
        primary_button("Apply");
        secondary_button("Cancel");
        chip(true, "1080p");
        chip(false, "720p");
        icon_button(Icon::Gear, "Settings");
        icon_chip(Icon::Mirror, "Mirror chip", false, false);
        icon_chip(Icon::Bolt, "Light", true, true);
        icon_chip(Icon::Mic, "Mic", false, true);
    }
    slider(s.gain, 0, 12, 1, "Microphone gain");
    slider_end_labels("Off", "+12 dB");
    // Static, so the lists are built on the first frame and reused afterwards.
    static const std::vector<std::string> tabs{"Looks", "Background", "Camera"};
    static const std::vector<std::string> lenses{"Wide", "Main", "Tele"};
    // The condition tests whether the optional holds an index, not the index itself, so choosing
    // "Looks" (0) still counts. Without a choice the old selection stays.
    if (auto i = segmented_control("tabs", tabs, s.tab, palette::panel_fill, false)) s.tab = i;
    if (auto i = segmented_control("lens", lenses, s.lens, palette::chip_idle_fill, true)) s.lens = i;

    RowScope icons(Direction::LeftToRight);
    for (int i = 0; i < kIconCount; ++i) {
        const Rect r = place(ImVec2(48, 48));
        paint_icon(ImGui::GetWindowDrawList(), r, static_cast<Icon>(i), palette::text_light);
        // The icon is painted straight into the draw list; this report gives it a line in the
        // layout file, under its name from kIconNames.
        probe_report(ProbedWidget{"icon", WidgetKind::Label, kIconNames[i], {}, {}, true, r});
    }
}

// Fills a temporary file beside the target and then renames it, so a script waiting for the path
// doesn't find a half-written layout. The inner block matters: it closes and flushes the stream
// before the rename.
void write_layout(const UiProbe& probe, const char* path) {
    const std::string tmp = std::string(path) + ".tmp";
    {
        std::ofstream out(tmp);
        for (const auto& w : probe.widgets())
            out << w.helper << '\t' << w.label << '\t' << w.rect.min.x << '\t' << w.rect.min.y << '\t'
                << w.rect.max.x << '\t' << w.rect.max.y << '\n';
    }
    std::rename(tmp.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
    const char* layout_path = nullptr;
    // Stopping at i + 1 < argc keeps argv[i + 1] a real argument, so a trailing --layout with no
    // file is ignored. If the option is repeated, the last one wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--layout") == 0) layout_path = argv[i + 1];

    if (!glfwInit()) {
        std::fprintf(stderr, "gallery: no display\n");
        return 1;
    }
    // Hints affect only windows created after them. Version 3.3 core matches the "#version 330
    // core" given to the ImGui renderer below.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(1280, 800, "Glimmer Frame gallery", nullptr, nullptr);
    if (!window) {
        std::fprintf(stderr, "gallery: cannot open a window\n");
        return 1;
    }
    glfwMakeContextCurrent(window);

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing its settings file, so one run's state doesn't carry over
    // into the next screenshot.
    io.IniFilename = nullptr;
    // Fonts go into the atlas before the first frame, when the OpenGL backend uploads it as a
    // texture.
    if (auto st = install_fonts(*io.Fonts); !st.ok()) {
        std::fprintf(stderr, "gallery: %s\n", st.error().to_string().c_str());
        return 1;
    }
    ImGuiStyle& style = ImGui::GetStyle();
    style.ItemSpacing = ImVec2(8, 8);
    style.FramePadding = ImVec2(14, 8);
    style.WindowPadding = ImVec2(16, 16);
    style.Colors[ImGuiCol_WindowBg] = palette::panel_fill.vec4();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    UiProbe probe;
    install_ui_probe(&probe);
    State state;
    for (long frame = 0; !glfwWindowShouldClose(window); ++frame) {
        // Waits at most 33 ms for input, so frames keep coming when nothing happens. The eleven
        // waits up to frame 10 therefore add no more than about 0.36 s before the layout is
        // written.
        glfwWaitEventsTimeout(0.033);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        // Starts the probe's record for this frame before draw() reports into it.
        probe.begin_frame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        draw(state);
        ImGui::End();
        ImGui::Render();
        int w = 0, h = 0;
        // The viewport needs pixels, which can differ from window units: at a display scale of 2,
        // a 1280x800 window may have a 2560x1600 framebuffer.
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        // Counting starts at 0, so this is the eleventh frame, and the equality makes it write
        // once. The probe still holds what that frame drew, because begin_frame() comes only on
        // the next pass.
        if (frame == 10 && layout_path) write_layout(probe, layout_path);
    }

    // Unhooks the probe before it goes out of scope, then tears down in reverse: the backends need
    // the ImGui context and the window's GL context to release what they hold.
    install_ui_probe(nullptr);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
