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

#include "app/app.h"
#include "app/tray.h"
#include "base/error.h"

namespace glimmerframe {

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

    // The bus's callbacks, on the tray thread.
    void method_call(const char* interface, const char* method, GVariant* parameters,
                     GDBusMethodInvocation* invocation);
    GVariant* property(const char* interface, const char* name);
    void connection_closed();

private:
    void act(TrayAction action);
    // Under mutex_: signals what differs from what the desktop was last told.
    void refresh_locked();
    GVariant* menu_layout_locked(int parent, int depth, const std::vector<std::string>& names);
    GVariant* entry_properties_locked(int id, const std::vector<std::string>& names);

    std::mutex mutex_;
    Tray tray_;                                   // under mutex_
    std::string sent_title_;                      // under mutex_
    std::vector<TrayMenuEntry> sent_menu_;        // under mutex_
    std::atomic<bool> running_{false};
    GMainContext* context_ = nullptr;             // run by the tray thread
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;       // thread-safe in itself
    unsigned item_id_ = 0, menu_id_ = 0;
};

// Builds the tray, starts its service and, once that runs, the tray thread
// and the tray status thread.
Result<TrayHandle> start_tray(TrayStart start);

}  // namespace glimmerframe
