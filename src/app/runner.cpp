/*
 * Runs the application's window loop on GLFW, OpenGL 3.3 and ImGui: each pass waits for events,
 * feeds keys, runs window commands, updates the app and draws, until a close request is left
 * standing. GLFW's plain callbacks reach the loop through two globals, the key queue and the last
 * error text. The shared context carries repaint delays, commands and the close state between app
 * and loop. A headless counterpart keeps the same begin, update and render order without a window,
 * and records textures in maps.
 */
#include "app/runner.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/fonts.h"
#include "app/gl_textures.h"
#include "app/key_queue.h"

namespace glimmerframe {
namespace {

// Caps the sleep between passes, so the update runs about 30 times a second even without input.
constexpr std::chrono::milliseconds kLongestWait{33};

std::string g_glfw_error;  // the window thread's last GLFW error
// Points at a local of run_native while its loop runs and is null otherwise, which queue_key
// checks.
KeyEventQueue* g_keys = nullptr;  // the window thread's held key events

void queue_key(GLFWwindow*, int key, int scancode, int action, int mods) {
    if (g_keys) g_keys->push(KeyEvent{key, action != GLFW_RELEASE, action == GLFW_REPEAT, scancode, mods});
}

// Hands ImGui's back end this frame's share of the held key events.
void feed_keys(GLFWwindow* window, KeyEventQueue& keys) {
    for (const KeyEvent& e : keys.take_frame()) {
        // A repeat event has down set as well, so repeat is tested first; otherwise it would be
        // passed on as a fresh press.
        const int action = e.repeat ? GLFW_REPEAT : e.down ? GLFW_PRESS : GLFW_RELEASE;
        ImGui_ImplGlfw_KeyCallback(window, e.key, e.scancode, action, e.mods);
    }
}

void remember_glfw_error(int, const char* description) { g_glfw_error = description ? description : "unknown error"; }

Error glfw_error(const char* what) {
    std::string cause = g_glfw_error.empty() ? "unknown error" : g_glfw_error;
    return Error::message(std::move(cause)).context(what);
}

void run_commands(GLFWwindow* window, GuiContext& context) {
    for (WindowCommand c : context.take_commands()) {
        switch (c) {
            case WindowCommand::Hide: glfwHideWindow(window); break;
            case WindowCommand::Show: glfwShowWindow(window); break;
            case WindowCommand::Unminimize:
                // glfwRestoreWindow also undoes maximizing, so it is called only for an iconified
                // window.
                if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) glfwRestoreWindow(window);
                break;
            case WindowCommand::Focus: glfwFocusWindow(window); break;
        }
    }
}

}  // namespace

void begin_gui_frame() {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui handles Tab navigation inside NewFrame; with the key unmapped there it sees no Tab
    // press. The mapping is put back at once so code in the frame can still query Tab.
    const int tab = std::exchange(io.KeyMap[ImGuiKey_Tab], -1);
    ImGui::NewFrame();
    io.KeyMap[ImGuiKey_Tab] = tab;
}

Status run_native(const std::string& app_name, const WindowOptions& options, const AppCreator& create) {
    // Set before glfwInit, which GLFW allows, so that a failed start also leaves its cause for
    // glfw_error.
    glfwSetErrorCallback(remember_glfw_error);
    if (!glfwInit()) return glfw_error("could not open the window");
    // Declared before the other locals, so it is destroyed last and also covers the return after a
    // failed window creation.
    struct Terminate {
        ~Terminate() { glfwTerminate(); }
    } terminate;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
    // Shown only once its size limits and icon are set, so no one sees it without them.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window) return glfw_error("could not open the window");
    glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (options.icon) {
        GLFWimage icon{static_cast<int>(options.icon->width), static_cast<int>(options.icon->height),
                       const_cast<unsigned char*>(options.icon->bytes.data())};
        glfwSetWindowIcon(window, 1, &icon);
    }
    glfwShowWindow(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(0);  // the update paces the frames

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // The layout is fixed: ImGui's own memory of it would only be one more
    // state file to go wrong.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    // Keys go through the queue instead of straight to ImGui.
    KeyEventQueue keys;
    g_keys = &keys;
    // Must follow the back end's init, which installs its own key callback; set earlier, this one
    // would be replaced as the window's callback.
    glfwSetKeyCallback(window, queue_key);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    (void)app_name;  // GLFW on X11 takes the class from the window hints

    auto context = std::make_shared<GlTextureContext>();
    // Posting an empty event ends glfwWaitEventsTimeout early, and GLFW allows it from any thread.
    context->set_waker([] { glfwPostEmptyEvent(); });
    std::unique_ptr<RunnerApp> app = create(context);

    const auto clear = app->clear_colour();

    for (bool first = true;; first = false) {
        if (!first) {
            // A negative delay or one above the cap becomes 33 ms, while 10 ms stays 10 ms. Keys
            // still held from the last pass skip the sleep, so they are not delayed.
            auto delay = context->take_repaint_delay();
            if (delay.count() < 0 || delay > kLongestWait) delay = kLongestWait;
            if (keys.pending())
                glfwPollEvents();
            else
                glfwWaitEventsTimeout(std::chrono::duration<double>(delay).count());
        }
        // Comes after the events are gathered and before NewFrame, so these keys count in this
        // frame.
        feed_keys(window, keys);
        run_commands(window, *context);
        context->begin_frame(glfwWindowShouldClose(window) != 0);

        ImGui_ImplOpenGL3_NewFrame();
        // The back end made the font texture in its first frame; the atlas's
        // pixels are not read again.
        if (first) release_font_pixels(*io.Fonts);
        ImGui_ImplGlfw_NewFrame();
        begin_gui_frame();
        app->update(*context);
        // Runs for a hidden window too, because each NewFrame needs its matching end before the
        // next.
        ImGui::Render();

        // The app can cancel during its update. GLFW's flag must then be cleared, or the next pass
        // would report the same request again.
        if (context->close_requested()) {
            if (!context->close_cancelled()) break;
            glfwSetWindowShouldClose(window, GLFW_FALSE);
        }
        // A hidden window keeps its update going but draws nothing.
        if (!glfwGetWindowAttrib(window, GLFW_VISIBLE)) continue;
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(clear[0], clear[1], clear[2], clear[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }

    // The app goes first, while the GL and ImGui contexts its resources may need still exist. The
    // callback, key pointer and waker are cut before what they use disappears, and the back ends
    // shut down before the window takes the GL context with it.
    app.reset();
    glfwSetKeyCallback(window, nullptr);
    g_keys = nullptr;
    context->set_waker(nullptr);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    return {};
}

TextureHandle HeadlessContext::load_texture(const std::string& name, RgbaView image) {
    ++live_;
    ++uploads_[name];
    // The pixels are copied, so the caller's view need not outlive the call.
    images_[name] = RgbaImage{image.width, image.height, {image.bytes.begin(), image.bytes.end()}};
    return TextureHandle{reinterpret_cast<ImTextureID>(next_id_++), name, image.width, image.height};
}

// The handle keeps its id and the live count stays the same; only pixels, size and upload count
// change.
void HeadlessContext::replace_texture(TextureHandle& texture, RgbaView image) {
    ++uploads_[texture.name];
    images_[texture.name] = RgbaImage{image.width, image.height, {image.bytes.begin(), image.bytes.end()}};
    texture.width = image.width;
    texture.height = image.height;
}

// The last image and the upload count stay readable under the name after the texture is freed.
void HeadlessContext::free_texture(const TextureHandle&) { --live_; }

int HeadlessContext::uploads(const std::string& name) const {
    auto it = uploads_.find(name);
    return it == uploads_.end() ? 0 : it->second;
}

const RgbaImage* HeadlessContext::image(const std::string& name) const {
    auto it = images_.find(name);
    return it == images_.end() ? nullptr : &it->second;
}

HeadlessRunner::HeadlessRunner(ImFontAtlas* atlas, ImVec2 display) : context_(std::make_shared<HeadlessContext>()) {
    // ImGui does not take ownership of an atlas passed in, so it must outlive this runner; with
    // null the context makes its own.
    imgui_ = ImGui::CreateContext(atlas);
    ImGui::SetCurrentContext(imgui_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // Keyboard navigation wants every key mapped; key i is KeysDown[i].
    for (int i = 0; i < ImGuiKey_COUNT; ++i) io.KeyMap[i] = i;
}

HeadlessRunner::~HeadlessRunner() { ImGui::DestroyContext(imgui_); }

bool HeadlessRunner::frame(RunnerApp& app, double seconds, bool close_requested) {
    // Another runner may have made its own context current since the last frame.
    ImGui::SetCurrentContext(imgui_);
    ImGui::GetIO().DeltaTime = static_cast<float>(seconds);
    context_->begin_frame(close_requested);
    begin_gui_frame();
    app.update(*context_);
    ImGui::Render();
    (void)context_->take_repaint_delay();
    // True in the case where run_native would leave its loop: a close was requested and the update
    // did not cancel it.
    return close_requested && !context_->close_cancelled();
}

}  // namespace glimmerframe
