// The tray's service on the session bus: the StatusNotifierItem at
// /StatusNotifierItem and its com.canonical.dbusmenu menu at /MenuBar, on a
// private connection whose GMainContext the tray thread runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "app/tray.h"
#include "base/error.h"

namespace glimmerframe {

// Which entry properties a menu call asks for.
struct PropertyFilter {
    bool all = true;
    unsigned bits = 0;  // one per served property name
};

class TrayService {
public:
    explicit TrayService(Tray tray);
    ~TrayService();
    TrayService(const TrayService&) = delete;
    TrayService& operator=(const TrayService&) = delete;

    // On the calling thread: connects, exports both objects, takes the bus
    // name and registers the item with the StatusNotifierWatcher.
    Status start();
    // The tray thread's body: serves until the connection is lost.
    void run();
    bool update(const std::function<void(Tray&)>& change);
    bool host_present() const { return host_present_; }
    // Hides the window to the icon unless no host shows it; true when hidden.
    bool hide_window_to_tray(const WindowHandle& window);

    // The bus's callbacks, on the tray thread.
    void method_call(const char* interface, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation);
    GVariant* property(const char* interface, const char* name);
    void connection_closed();
    // The watcher's name changed owner: gone, or (again) present.
    void watcher_changed(const char* new_owner);
    // The reply to a registration; `asked` is cancelled when the watcher's
    // owner changed after the call went out.
    void registered(GAsyncResult* result, GCancellable* asked);
    void register_retry_due();

private:
    void act(TrayAction action);
    // Asks the present watcher, without waiting, to show the item.
    void register_again();
    void cancel_register_retry();
    // The call in flight belongs to the watcher's last owner: its reply counts for nothing.
    void cancel_registration();
    // With no host the icon is shown nowhere, and a hidden window could not
    // be reached again.
    void show_hidden_window();
    // Under mutex_: signals what differs from what the desktop was last told.
    void refresh_locked();
    GVariant* menu_layout_locked(int parent, int depth, const PropertyFilter& names);
    GVariant* entry_properties_locked(int id, const PropertyFilter& names);

    std::mutex mutex_;
    Tray tray_;                                   // under mutex_
    std::string sent_title_;                      // under mutex_
    std::vector<TrayMenuEntry> sent_menu_;        // under mutex_
    std::atomic<bool> running_{false};
    std::atomic<bool> host_present_{false};
    // Held while a hide checks for the host and while the host is marked
    // gone: a hide either comes first, and the leaving shows the window
    // again, or sees the host gone.
    std::mutex hide_mutex_;
    std::string bus_name_;                        // fixed once start() has taken it
    GMainContext* context_ = nullptr;             // run by the tray thread
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;       // thread-safe in itself
    unsigned item_id_ = 0, menu_id_ = 0, watcher_subscription_ = 0;
    // Tray thread only: registrations a new host refused, the registration
    // call in flight and the one pending retry.
    int register_attempts_ = 0;
    GCancellable* registering_ = nullptr;
    unsigned register_retry_ = 0;
    static constexpr int kRegisterAttempts = 25;
    static constexpr unsigned kRegisterRetryMs = 200;
};

// Builds the tray, starts its service and, once that runs, the tray thread
// and the tray status thread.
Result<TrayHandle> start_tray(TrayStart start);

}  // namespace glimmerframe
