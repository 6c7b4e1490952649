// The window as the App and other threads see it: a queue of window commands
// that any thread may fill (the runner carries them out at the start of its
// next frame), repaint requests, textures, and the close request of the
// current frame. The runner gives one GLFW implementation; tests a headless one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

namespace glimmerframe {

enum class WindowCommand { Hide, Show, Unminimize, Focus };

// A picture the window draws from; 8-bit RGBA rows, width x height x 4 bytes.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;
};

// The same picture in someone else's bytes, which live as long as the call
// it is passed to: a texture upload reads them straight from a frame.
struct RgbaView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> bytes;

    RgbaView(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> b) : width(w), height(h), bytes(b) {}
    // Implicit: every owned picture can be uploaded as it is.
    RgbaView(const RgbaImage& image) : width(image.width), height(image.height), bytes(image.bytes) {}
};

struct TextureHandle {
    ImTextureID id = nullptr;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class GuiContext {
public:
    virtual ~GuiContext() = default;

    // Any thread.
    void send(WindowCommand command);
    void request_repaint();

    // The runner: the queued commands in the order sent.
    std::vector<WindowCommand> take_commands();
    // The runner: how to wake its wait (GLFW's empty event); called outside the lock.
    void set_waker(std::function<void()> waker);

    // Window thread only from here.
    // Another frame within `delay` even without input.
    void request_repaint_after(std::chrono::milliseconds delay);
    // The runner: the shortest delay asked for since the last call (none: -1).
    std::chrono::milliseconds take_repaint_delay();

    // Whether the user asked to close the window in this frame, and the
    // update's answer to it.
    bool close_requested() const { return close_requested_; }
    void cancel_close() { close_cancelled_ = true; }
    bool close_cancelled() const { return close_cancelled_; }
    void begin_frame(bool close_requested) {
        close_requested_ = close_requested;
        close_cancelled_ = false;
    }

    // Textures: linear filtering, clamped at the edges, no mipmaps.
    virtual TextureHandle load_texture(const std::string& name, RgbaView image) = 0;
    virtual void replace_texture(TextureHandle& texture, RgbaView image) = 0;
    // Frees a texture made by load_texture; the handle is not used again.
    virtual void free_texture(const TextureHandle& texture) = 0;

private:
    std::mutex mutex_;
    std::vector<WindowCommand> commands_;  // any thread, under mutex_
    std::function<void()> waker_;          // set before other threads exist

    std::chrono::milliseconds repaint_after_{-1};
    bool close_requested_ = false;
    bool close_cancelled_ = false;
};

}  // namespace glimmerframe
