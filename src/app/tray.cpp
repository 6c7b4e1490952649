/*
 * Turns the engine's status into the tray's text, title and menu. tray_status_loop takes a
 * snapshot, tray_status_of reduces it to a text and a flag, and TrayHandle::update writes both
 * into the Tray record under the service's lock. tray_menu and tray_title then derive what is
 * shown from that record alone.
 */
#include "app/tray.h"

#include <thread>

#include "app/tray_service.h"
#include "engine/commands.h"
#include "records/folders.h"

namespace glimmerframe {

// Menu ids follow position, so inserting an entry shifts the ids after it. A handle without a
// visibility flag counts as hidden and offers "Show window".
std::vector<TrayMenuEntry> tray_menu(const Tray& tray) {
    const bool visible = tray.window_handle.visible && tray.window_handle.visible->load();
    return {
        {false, tray.status_text, false, TrayAction::None},
        {true, "", true, TrayAction::None},
        {false, visible ? "Hide window" : "Show window", true, TrayAction::ToggleWindow},
        {false, tray.connected ? "Disconnect phone" : "Look for a phone", true, TrayAction::Connection},
        {true, "", true, TrayAction::None},
        {false, "Open log folder", true, TrayAction::OpenLogFolder},
        {false, "Quit Glimmer Frame", true, TrayAction::Quit},
    };
}

std::string tray_title(const Tray& tray) { return "Glimmer Frame: " + tray.status_text; }

bool TrayHandle::update(const std::function<void(Tray&)>& change) const {
    return service && service->update(change);
}

// Without a service this is true, although update gives false: hide_window then hides the window
// directly.
bool TrayHandle::host_present() const { return !service || service->host_present(); }

bool TrayHandle::hide_window(const WindowHandle& window) const {
    if (service) return service->hide_window_to_tray(window);
    set_window_visible(window, false);
    return true;
}

std::pair<std::string, bool> tray_status_of(const EngineStatus& status) {
    if (status.phone) {
        // A phone that sent no hello, or an empty name, gives "Connected to phone".
        const std::string name = status.phone->hello && !status.phone->hello->name.empty() ? status.phone->hello->name
                                                                                              : std::string("phone");
        return {"Connected to " + name, true};
    }
    if (status.connecting_to) return {"Connecting to " + *status.connecting_to + "\u2026", false};
    if (!status.target || std::holds_alternative<Target::Disconnected>(status.target->value))
        return {"Disconnected", false};
    // Reached when a target other than Disconnected is set but no phone is connected or being
    // connected to.
    return {"Waiting for a phone", false};
}

void tray_status_loop(EngineHandle engine, TrayHandle handle) {
    while (true) {
        const auto [text, connected] = tray_status_of(engine_status(engine));
        const bool running = handle.update([&, &text = text, connected = connected](Tray& tray) {
            // Unchanged values are not written again, so a quiet second leaves the record as it
            // was.
            if (tray.status_text != text || tray.connected != connected) {
                tray.status_text = text;
                tray.connected = connected;
            }
        });
        // The loop's one way out; an empty handle ends it on the first pass.
        if (!running) return;
        // sleep_for goes on with the time left when a signal interrupts it.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace glimmerframe
