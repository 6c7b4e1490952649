// The tray icon: its record, its menu, the status thread that keeps its text
// current, and the handle through which other threads change it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/window_handle.h"
#include "base/error.h"
#include "engine/engine.h"
#include "engine/status.h"

namespace glimmerframe {

inline constexpr const char* kTrayLogTarget = "glimmerframe_app::tray";

// One size of the icon: 4 bytes per pixel, alpha, red, green, blue; rows top to bottom.
struct IconPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
};

// What the tray service serves; it owns the record once it runs.
struct Tray {
    std::string status_text = "Waiting for a phone";
    std::vector<IconPixmap> pixmaps;
    EngineHandle engine_handle;
    WindowHandle window_handle;
    bool connected = false;
};

enum class TrayAction : std::uint8_t { None, ToggleWindow, Connection, OpenLogFolder, Quit };

struct TrayMenuEntry {
    bool separator = false;
    std::string label;
    bool enabled = true;
    TrayAction action = TrayAction::None;
    friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

// The seven entries, in order; their menu ids are 1 to 7.
std::vector<TrayMenuEntry> tray_menu(const Tray& tray);
std::string tray_title(const Tray& tray);

class TrayService;

// How the App and the tray status thread reach the running tray service.
// An empty handle stands for a service that never ran.
struct TrayHandle {
    std::shared_ptr<TrayService> service;

    // Runs `change` on the record under the service's lock, then lets the
    // service tell the desktop what changed. False once the service has ended.
    bool update(const std::function<void(Tray&)>& change) const;
    // False while the service sees no StatusNotifierWatcher on the bus: the
    // icon is then shown nowhere, so the window must not hide to it.
    bool host_present() const;
    // Hides `window` to the icon; not while no host shows the icon (false).
    bool hide_window(const WindowHandle& window) const;
};

// What the tray needs to start.
struct TrayStart {
    std::string status_text;
    EngineHandle engine;         // the tray's copy
    EngineHandle status_engine;  // the tray status thread's copy
    WindowHandle window;
};
// Registers the tray's service and starts its two threads; an error means
// the application runs without a tray.
using TrayStarter = std::function<Result<TrayHandle>(TrayStart)>;

// The status text and connected flag a snapshot gives, first match wins.
std::pair<std::string, bool> tray_status_of(const EngineStatus& status);

// The body of the tray status thread: one refresh a second until the
// service ends.
void tray_status_loop(EngineHandle engine, TrayHandle handle);

}  // namespace glimmerframe
