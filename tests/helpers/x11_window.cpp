/*
 * Looks at windows through short-lived Xlib connections, one for each query, and copies what it
 * finds into plain structs that outlive the connection. The waiting functions repeat such a query
 * every 50 ms until it matches or the time runs out. A window may vanish between two requests, so
 * protocol errors are swallowed and a failed attribute query counts as no window.
 */
#include "helpers/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>
#include <thread>

namespace glimmerframe::testing {
namespace {

using namespace std::chrono_literals;

// Xlib's default handler ends the process on a protocol error, such as a request for a window that
// has just been destroyed.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// One connection per call: the tests poll from their own thread.
template <typename F>
auto with_display(F&& f) -> decltype(f(static_cast<Display*>(nullptr))) {
    Display* d = XOpenDisplay(nullptr);
    // The empty braces become an empty optional or false, depending on what f returns, so an
    // unreachable display looks like a missing window.
    if (!d) return {};
    XSetErrorHandler(ignore_errors);
    auto out = f(d);
    XCloseDisplay(d);
    return out;
}

std::optional<X11WindowInfo> read_info(Display* d, Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
    X11WindowInfo info;
    info.id = w;
    info.viewable = attrs.map_state == IsViewable;
    info.width = attrs.width;
    info.height = attrs.height;
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_name) info.res_name = hint.res_name;
        if (hint.res_class) info.res_class = hint.res_class;
        // Xlib allocates both strings and leaves them to the caller; info holds its own copies by
        // now.
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    XSizeHints size{};
    long supplied = 0;
    // The size fields mean something only when their flag is set, so min_size stays empty for a
    // window that gives no minimum.
    if (XGetWMNormalHints(d, w, &size, &supplied) && (size.flags & PMinSize))
        info.min_size = std::make_pair(size.min_width, size.min_height);
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        info.title = name;
        XFree(name);
    }
    return info;
}

std::optional<X11WindowInfo> search(Display* d, const std::string& res_class) {
    // The query returns direct children of the root alone, so a window placed inside another one
    // is not found. Map state is not tested, so a hidden window can match.
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<X11WindowInfo> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
        auto info = read_info(d, children[i]);
        if (info && info->res_class == res_class) found = info;
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

std::optional<X11WindowInfo> find_x11_window(const std::string& res_class, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto found = with_display([&](Display* d) { return search(d, res_class); });
        // The time is checked after the search, so a timeout of zero still looks once.
        if (found || std::chrono::steady_clock::now() >= until) return found;
        std::this_thread::sleep_for(50ms);
    }
}

std::optional<X11WindowInfo> x11_window_info(unsigned long id) {
    return with_display([&](Display* d) { return read_info(d, id); });
}

bool wait_x11_viewable(unsigned long id, bool viewable, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto info = x11_window_info(id);
        // A window that no longer exists matches neither state, so waiting for false needs a
        // window that is hidden but still there.
        if (info && info->viewable == viewable) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

bool send_x11_close(unsigned long id) {
    return with_display([&](Display* d) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = id;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        // Format 32 makes the server read the data as the long values set below.
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the event goes to the client that created the window. The
        // result tells that the request was accepted by Xlib, not that the window has closed.
        const bool sent = XSendEvent(d, id, False, NoEventMask, &e) != 0;
        // Pushes the event out and waits for the server to process it before the connection is
        // closed.
        XSync(d, False);
        return sent;
    });
}

}  // namespace glimmerframe::testing
