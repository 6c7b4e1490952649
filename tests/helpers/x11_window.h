// A test's own look at the X server: find a top-level window by its class,
// read its map state, size and size hints, and ask it to close the way a
// window manager does (WM_DELETE_WINDOW; Debian's xdotool cannot).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace glimmerframe::testing {

struct X11WindowInfo {
    unsigned long id = 0;
    bool viewable = false;
    int width = 0;
    int height = 0;
    std::optional<std::pair<int, int>> min_size;  // from WM_NORMAL_HINTS
    std::string res_name, res_class;              // WM_CLASS
    std::string title;
};

// The first top-level window of this class on $DISPLAY, polled until
// `timeout`; none when there is none by then.
std::optional<X11WindowInfo> find_x11_window(const std::string& res_class, std::chrono::milliseconds timeout);
// The window's current state; none once it is gone.
std::optional<X11WindowInfo> x11_window_info(unsigned long id);
// Polls until the window is (or is not) viewable.
bool wait_x11_viewable(unsigned long id, bool viewable, std::chrono::milliseconds timeout);
// Sends WM_PROTOCOLS / WM_DELETE_WINDOW to the window.
bool send_x11_close(unsigned long id);

}  // namespace glimmerframe::testing
