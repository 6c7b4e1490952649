/*
 * Puts the application's icon and menu in the desktop tray over a private session bus connection,
 * and turns clicks there into window, engine, log folder and quit actions. start_tray() builds a
 * TrayService, calls start() to export two D-Bus objects and register with the tray host, then
 * leaves run() on its own thread to dispatch everything that arrives through context_. Static C
 * callbacks forward into methods, which share the Tray state under mutex_. Changes made through
 * update() or an action are compared with the last title and menu sent, and just the differences
 * are signalled. A new owner of the watcher's name causes a fresh registration.
 */
#include "app/tray_service.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/quit.h"
#include "app/strip/file_programs.h"
#include "app/tray_icon.h"
#include "base/assets.h"
#include "base/logging.h"
#include "base/panic.h"
#include "engine/commands.h"
#include "records/folders.h"

GF_DECLARE_ASSET(logo_png)

namespace glimmerframe {
namespace {

// A host that is given a bus name looks for the item at this fixed path, so it can't be chosen
// freely.
constexpr const char* kItemPath = "/StatusNotifierItem";
// The host learns this path from the item's Menu property, so registration, menu signals and that
// property all have to use the same constant.
constexpr const char* kMenuPath = "/MenuBar";
// Both interface names must match the XML below exactly: start() looks the descriptions up by
// them, and method_call() and property() use them to tell the two objects apart.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kMenuRevision = 1;  // the entries never change, only their properties

// GDBus checks incoming calls against this description before any handler runs, so an undeclared
// method or wrong argument types never reach method_call(). That is why the format strings there
// can unpack parameters without checking them. A method or property added here needs a matching
// branch in method_call() or property(), with the same types.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// Parsed once, on first use, and kept for the rest of the process. The text is a constant, so a
// parse failure can only be a mistake in the XML and is not reported as a runtime error.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = [] {
        GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        if (!parsed) panic("the tray's interface description does not parse");
        return parsed;
    }();
    return info;
}

// Takes ownership: the GError is freed here, so the caller must not touch its pointer afterwards.
// A null error or one without a message still gives a usable text.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// The callbacks here are noexcept and run their bodies through guard_c_callback because a C++
// exception must not unwind through GLib's C frames. The user data is the raw TrayService pointer
// given at registration, so the service has to outlive the dispatching of its context.
void on_method_call(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) noexcept {
    guard_c_callback("the tray's method handler", [&] {
        static_cast<TrayService*>(self)->method_call(interface, method, parameters, invocation);
    });
}

GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char* interface, const char* name,
                          GError**, gpointer self) noexcept {
    return guard_c_callback("the tray's property handler",
                            [&] { return static_cast<TrayService*>(self)->property(interface, name); });
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) noexcept {
    guard_c_callback("the tray's closed handler", [&] { static_cast<TrayService*>(self)->connection_closed(); });
}

void on_watcher_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer self) noexcept {
    guard_c_callback("the tray's watcher handler", [&] {
        const char* new_owner = nullptr;
        // The signal carries the name, the old owner and the new owner. When a panel exits the
        // last one is empty, as in (watcher name, ":1.20", ""). The & form borrows the string from
        // parameters, so it is valid only during this callback.
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        static_cast<TrayService*>(self)->watcher_changed(new_owner);
    });
}

// What a registration call carries to its reply.
struct PendingRegistration {
    // Not an owning pointer: it relies on the service being alive when the reply is dispatched.
    TrayService* service;
    GCancellable* asked;  // a reference of its own
};

void on_registered(GObject*, GAsyncResult* result, gpointer data) noexcept {
    // GLib calls back once for each registration call, cancelled or not, so this is the one place
    // where the struct and its cancellable reference are released.
    std::unique_ptr<PendingRegistration> pending(static_cast<PendingRegistration*>(data));
    guard_c_callback("the tray's registration reply",
                     [&] { pending->service->registered(result, pending->asked); });
    g_object_unref(pending->asked);
}

gboolean on_register_retry(gpointer self) noexcept {
    guard_c_callback("the tray's registration retry",
                     [&] { static_cast<TrayService*>(self)->register_retry_due(); });
    // Makes the timer fire once. A further retry is a new source, set up by registered() if the
    // next call fails too.
    return G_SOURCE_REMOVE;
}

// The null third slot is the property setter; the description declares read access only.
const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

// Gives the a(iiay) array used for icon pictures. The bytes are copied into the variant, so the
// result doesn't depend on pixmaps staying alive. A 22 by 22 picture at four bytes a pixel carries
// 22 * 22 * 4 = 1936 bytes. With no pictures the result is a valid empty array, because the type
// is given up front.
GVariant* pixmaps_variant(const std::vector<IconPixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& p : pixmaps) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// With no children to infer it from, the element type has to be spelled out.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The entry properties we serve, as bits: a caller's name list is reduced to
// these, however long it is.
constexpr const char* kPropertyNames[] = {"type", "label", "enabled", "visible", "children-display"};

// Gives each served name the bit of its place in the list: "type" is 1, "label" 2, "enabled" 4,
// "visible" 8 and "children-display" 16. An unknown name gives 0 and so adds nothing to a filter.
unsigned property_bit(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kPropertyNames); ++i)
        if (name == kPropertyNames[i]) return 1u << i;
    return 0;
}

// A property that entry_properties_locked() adds must also be in kPropertyNames. Otherwise its bit
// is 0 and it would show up only in unfiltered answers.
bool wanted(const PropertyFilter& filter, const char* name) { return filter.all || (filter.bits & property_bit(name)); }

// An empty list asks for every property.
PropertyFilter property_filter(GVariant* strv) {
    // The list ("label", "icon-name", "label") ends as bits 2 with all false: the unknown name
    // adds 0 and the repeat sets the same bit again.
    PropertyFilter filter{g_variant_n_children(strv) == 0, 0};
    GVariantIter iter;
    const char* s = nullptr;
    g_variant_iter_init(&iter, strv);
    while (g_variant_iter_next(&iter, "&s", &s)) filter.bits |= property_bit(s);
    return filter;
}

// An unknown name leaves a filter that matches nothing, which GetProperty then reports as a
// missing property.
PropertyFilter one_property(const char* name) { return {false, property_bit(name)}; }

// The menu's own ids: 0 is the root, 1 to 7 the entries.
bool valid_entry(int id, std::size_t count) { return id >= 1 && static_cast<std::size_t>(id) <= count; }

// The existing ids among `ids` (the root included), each once, in the order
// first asked; an empty list asks for all. One pass over the caller's array,
// nothing kept per requested id.
std::vector<int> existing_ids(GVariant* ids, std::size_t count) {
    gsize n = 0;
    // The array is borrowed from ids, so the caller may release ids only after this function has
    // returned.
    const auto* asked = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    std::vector<int> out;
    if (n == 0) {
        for (std::size_t i = 0; i <= count; ++i) out.push_back(static_cast<int>(i));
        return out;
    }
    // One flag for each entry plus one for the root. With 7 entries, a request for 3, 9, 3, 0
    // gives 3, 0: 9 is above the count and the second 3 is already flagged. The loop also stops
    // once all 8 ids are collected, so the rest of a long list is not read.
    std::vector<bool> seen(count + 1, false);
    for (gsize i = 0; i < n && out.size() <= count; ++i) {
        const gint32 id = asked[i];
        if (id < 0 || static_cast<std::size_t>(id) > count || seen[static_cast<std::size_t>(id)]) continue;
        seen[static_cast<std::size_t>(id)] = true;
        out.push_back(id);
    }
    return out;
}

// How many unknown ids one EventGroup reply names at most.
constexpr std::size_t kMaxIdErrors = 64;

// Keeps bus names distinct when one process starts more than one item; the process id separates
// different processes. It is atomic so that two threads starting items can't draw the same number.
std::atomic<unsigned> g_item_counter{0};

}  // namespace

// loop_ is built on context_, so context_ has to be initialised first. A private context keeps
// tray callbacks off the application's default main loop.
TrayService::TrayService(Tray tray)
    : tray_(std::move(tray)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

// Also cleans up after a start() that failed halfway, which is why each id is tested: a zero id
// means that step was never reached. Everything that could call back with this pointer is taken
// off the connection before the connection's reference is dropped. The loop and context go last,
// since cancel_register_retry() still searches the context.
TrayService::~TrayService() {
    if (connection_) {
        if (item_id_) g_dbus_connection_unregister_object(connection_, item_id_);
        if (menu_id_) g_dbus_connection_unregister_object(connection_, menu_id_);
        if (watcher_subscription_) g_dbus_connection_signal_unsubscribe(connection_, watcher_subscription_);
        cancel_register_retry();
        cancel_registration();
        g_signal_handlers_disconnect_by_data(connection_, this);
        g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Runs on the caller's thread and blocks on the bus, with a limit of 5000 ms on each of the two
// method calls. An early error return leaves what was already set up to the destructor. Host
// requests that arrive meanwhile wait in context_ until run() dispatches them.
Status TrayService::start() {
    // Callbacks and the "closed" signal are dispatched in the context that
    // is the thread's default while they are set up: the tray thread's.
    g_main_context_push_thread_default(context_);
    // Restores the caller's default context on every return path, including the many error returns
    // below.
    struct Pop {
        GMainContext* c;
        ~Pop() { g_main_context_pop_thread_default(c); }
    } pop{context_};

    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return Error::message(take_error(error));
    // A connection of our own, so no other user of the session bus shares its dispatch.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) return Error::message(take_error(error));
    // With exit-on-close set, GLib would terminate the whole process when the bus goes away. Here
    // a lost connection ends just the tray, through connection_closed().
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    g_signal_connect(connection_, "closed", G_CALLBACK(on_closed), this);

    GDBusNodeInfo* info = introspection();
    // Both objects are exported before the name is taken and the watcher is told about it, so a
    // host that queries the item straight after registration finds them in place.
    item_id_ = g_dbus_connection_register_object(connection_, kItemPath,
                                                 g_dbus_node_info_lookup_interface(info, kItemInterface), &kVTable,
                                                 this, nullptr, &error);
    if (!item_id_) return Error::message(take_error(error));
    menu_id_ = g_dbus_connection_register_object(connection_, kMenuPath,
                                                 g_dbus_node_info_lookup_interface(info, kMenuInterface), &kVTable,
                                                 this, nullptr, &error);
    if (!menu_id_) return Error::message(take_error(error));

    // For process 4242 the first item is named org.kde.StatusNotifierItem-4242-1.
    const std::string name =
        fmt::format("org.kde.StatusNotifierItem-{}-{}", static_cast<long>(::getpid()), ++g_item_counter);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return Error::message(take_error(error));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Answer 1 means this connection is now the primary owner of the name. Any other answer is a
    // failure, since the host would be sent to a name that doesn't lead here.
    if (answer != 1) return Error::message("could not take the bus name " + name);
    // Kept for register_again(), which announces the same name to a later host.
    bus_name_ = name;

    // A tray host that restarts (a panel restart) forgets every item: follow
    // the watcher's name and register again whenever it has a new owner.
    watcher_subscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        "org.kde.StatusNotifierWatcher", G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_owner_changed, this, nullptr);

    // This first registration has to succeed for start() to succeed. The watcher subscription is
    // made before it, so a host that restarts in between is still noticed once run() dispatches
    // the signal.
    reply = g_dbus_connection_call_sync(connection_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                        "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                        g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                        nullptr, &error);
    if (!reply) return Error::message(take_error(error));
    g_variant_unref(reply);

    // The sent_ copies record what a host reads at this point, and refresh_locked() compares
    // against them. They are taken under the same lock that sets running_, so a change made
    // through update() is either already in the copies or signalled later.
    std::lock_guard lock(mutex_);
    sent_title_ = tray_title(tray_);
    sent_menu_ = tray_menu(tray_);
    running_ = true;
    host_present_ = true;
    return {};
}

// Runs on the tray thread for every change of the watcher's owner. With no new owner it marks the
// host absent and brings a hidden window back; with one it registers from scratch.
void TrayService::watcher_changed(const char* new_owner) {
    // What was under way was for the last owner.
    cancel_register_retry();
    cancel_registration();
    // The attempts are counted per owner, so failures with the last host don't use up those of the
    // new one.
    register_attempts_ = 0;
    if (!new_owner || !*new_owner) {
        {
            // Held just for the flag change. A hide in progress finishes its call first, and
            // show_hidden_window() then runs after it; a later hide sees the flag down and is
            // refused.
            std::lock_guard hide(hide_mutex_);
            host_present_ = false;
        }
        logging::get(kTrayLogTarget)->warn("the tray host went away; the icon shows again when it comes back");
        show_hidden_window();
        return;
    }
    register_again();
}

// Sends the registration without blocking, since this runs on the thread that also answers the
// host.
void TrayService::register_again() {
    // After a failed attempt registering_ still holds that call's finished cancellable; this
    // releases it before a retry stores a new one.
    cancel_registration();
    registering_ = g_cancellable_new();
    // The reply is handled inside run(), whose thread holds the service.
    auto* pending = new PendingRegistration{this, G_CANCELLABLE(g_object_ref(registering_))};
    g_dbus_connection_call(connection_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           registering_, on_registered, pending);
}

// Doesn't wait for the call to end. Its reply is still delivered later, and registered()
// recognises it as outdated by its own reference to the cancellable.
void TrayService::cancel_registration() {
    if (!registering_) return;
    g_cancellable_cancel(registering_);
    g_object_unref(registering_);
    registering_ = nullptr;
}

void TrayService::registered(GAsyncResult* result, GCancellable* asked) {
    GError* error = nullptr;
    // The call is finished before the cancellation check, because the reply or error has to be
    // collected and freed in either case.
    GVariant* reply = g_dbus_connection_call_finish(connection_, result, &error);
    // Asked of an owner that has left since, even when it said yes.
    if (g_cancellable_is_cancelled(asked)) {
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        return;
    }
    if (!reply) {
        const std::string why = take_error(error);
        // A watcher takes its name before it exports its object: a host that
        // has just appeared may refuse for a moment.
        if (++register_attempts_ < kRegisterAttempts) {
            cancel_register_retry();
            GSource* retry = g_timeout_source_new(kRegisterRetryMs);
            // The timer is attached to the tray's own context, so the retry runs on the tray
            // thread along with the other callbacks. Once attached, the context keeps the source
            // alive and the local reference can go.
            g_source_set_callback(retry, on_register_retry, this, nullptr);
            register_retry_ = g_source_attach(retry, context_);
            g_source_unref(retry);
            return;
        }
        logging::get(kTrayLogTarget)->warn("could not show the tray icon to the new tray host: {}", why);
        return;
    }
    g_variant_unref(reply);
    host_present_ = true;
    logging::get(kTrayLogTarget)->info("the tray icon is shown again");
}

void TrayService::register_retry_due() {
    // The timer that called this is finished, so its id is cleared first; cancel_register_retry()
    // must not look up an id that may since belong to another source.
    register_retry_ = 0;
    register_again();
}

void TrayService::cancel_register_retry() {
    if (!register_retry_) return;
    // g_source_remove() searches only the default main context, so the timer has to be found in
    // context_ and destroyed directly.
    if (GSource* retry = g_main_context_find_source_by_id(context_, register_retry_)) g_source_destroy(retry);
    register_retry_ = 0;
}

// Hides the window only while a tray icon exists to bring it back, and otherwise returns false
// with the window left as it was. The check and the hide share one lock so that the host can't be
// marked absent between them.
bool TrayService::hide_window_to_tray(const WindowHandle& window) {
    std::lock_guard hide(hide_mutex_);
    if (!host_present_) return false;
    set_window_visible(window, false);
    return true;
}

// Does nothing when the window handle is incomplete or the window is already visible. The handle
// is copied so that mutex_ is free during set_window_visible(), and the lock is taken again
// because refresh_locked() reads the shared state.
void TrayService::show_hidden_window() {
    std::unique_lock lock(mutex_);
    const WindowHandle window = tray_.window_handle;
    lock.unlock();
    if (!window.visible || !window.context || window.visible->load()) return;
    logging::get(kTrayLogTarget)->info("showing the window: no tray icon is left to bring it back");
    set_window_visible(window, true);
    lock.lock();
    refresh_locked();
}

void TrayService::run() {
    // g_main_loop_run() doesn't make its context the thread's default. Without this push, replies
    // to the asynchronous calls made in register_again() would go to the global default context
    // instead of this loop.
    g_main_context_push_thread_default(context_);
    if (running_) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
    // From here on update() returns false and refresh_locked() sends nothing.
    running_ = false;
}

// Quitting the loop lets run() return; this class makes no attempt to reconnect.
void TrayService::connection_closed() {
    logging::get(kTrayLogTarget)->warn("the tray lost its session bus connection");
    running_ = false;
    g_main_loop_quit(loop_);
}

// Runs change under mutex_, so it should be short and must not wait for something that needs the
// same lock. The result tells the caller whether the tray is still running; the state is changed
// either way.
bool TrayService::update(const std::function<void(Tray&)>& change) {
    std::lock_guard lock(mutex_);
    change(tray_);
    refresh_locked();
    return running_;
}

// Tells the host what differs from the last state sent. The caller holds mutex_. While the service
// isn't running it sends nothing and leaves the sent_ copies alone.
void TrayService::refresh_locked() {
    if (!running_) return;
    const std::string title = tray_title(tray_);
    if (title != sent_title_) {
        sent_title_ = title;
        // The signal carries no title. The host reads the Title property again, and property()
        // takes it from the current state.
        g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, "NewTitle", nullptr, nullptr);
    }
    const auto menu = tray_menu(tray_);
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    bool any = false;
    for (std::size_t i = 0; i < menu.size(); ++i) {
        // An entry with no counterpart in the last menu counts as changed. Ids are the index plus
        // one because 0 is the root: if only index 2 differs, the signal names id 3 alone.
        if (i < sent_menu_.size() && menu[i] == sent_menu_[i]) continue;
        any = true;
        const int id = static_cast<int>(i) + 1;
        g_variant_builder_add(&updated, "(i@a{sv})", id, entry_properties_locked(id, {}));
    }
    sent_menu_ = menu;
    if (!any) {
        // A builder that is never ended has to be cleared, or what it holds leaks.
        g_variant_builder_clear(&updated);
        return;
    }
    GVariant* removed = g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0);
    g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                  g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated), removed),
                                  nullptr);
}

// Builds the property dictionary for one id, with mutex_ held by the caller. The id must be 0 or a
// valid entry, since menu.at() throws on anything else. The result is a floating reference, which
// the caller either hands to another variant or sinks.
GVariant* TrayService::entry_properties_locked(int id, const PropertyFilter& names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        if (wanted(names, "children-display"))
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&props);
    }
    const auto menu = tray_menu(tray_);
    const TrayMenuEntry& entry = menu.at(static_cast<std::size_t>(id - 1));
    // A separator answers with type and visible only, so asking for its label or enabled state
    // gives nothing.
    if (entry.separator) {
        if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
    } else {
        if (wanted(names, "label"))
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(entry.label.c_str()));
        if (wanted(names, "enabled"))
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
    }
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
}

// Builds one node of the menu tree; the caller holds mutex_ and has checked parent. The menu is a
// single level, so only the root has children and the recursion stops after one step. With 7
// entries, parent 0 and depth 1 or -1 gives 7 children, while depth 0 or parent 3 gives an empty
// child list.
GVariant* TrayService::menu_layout_locked(int parent, int depth, const PropertyFilter& names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent == 0 && depth != 0) {
        const std::size_t count = tray_menu(tray_).size();
        for (std::size_t i = 0; i < count; ++i)
            g_variant_builder_add(&children, "v", menu_layout_locked(static_cast<int>(i) + 1, 0, names));
    }
    return g_variant_new("(i@a{sv}@av)", parent, entry_properties_locked(parent, names),
                        g_variant_builder_end(&children));
}

// Answers calls on both exported objects. Replying consumes the invocation, so each path through
// here has to reply exactly once.
void TrayService::method_call(const char* interface, const char* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation) {
    // Copied because the original string belongs to the invocation, and the comparison with
    // "Activate" comes after the reply has given that up.
    const std::string m = method;
    if (std::string(interface) == kItemInterface) {
        // Item methods have no results, so all of them get the same empty reply. It is sent before
        // the action so that the host doesn't wait for window work.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (m == "Activate") act(TrayAction::ToggleWindow);
        return;
    }
    std::unique_lock lock(mutex_);
    // The count and all the answers below are built under one lock, so an id checked against the
    // count stays valid for the reply.
    const std::size_t count = tray_menu(tray_).size();
    if (m == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const PropertyFilter list = property_filter(names);
        g_variant_unref(names);
        if (parent != 0 && !valid_entry(parent, count)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                       "no such menu entry");
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", kMenuRevision, menu_layout_locked(parent, depth, list)));
    } else if (m == "GetGroupProperties") {
        GVariant *ids = nullptr, *names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        const auto answered = existing_ids(ids, count);
        const PropertyFilter list = property_filter(names);
        g_variant_unref(ids);
        g_variant_unref(names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        for (int id : answered) g_variant_builder_add(&out, "(i@a{sv})", id, entry_properties_locked(id, list));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const char* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        GVariant* value = nullptr;
        // An unknown id, an unknown name, and a name the entry doesn't have, such as the label of
        // a separator, all leave value null and end in the same error.
        if (id == 0 || valid_entry(id, count)) {
            GVariant* props = entry_properties_locked(id, one_property(name));
            // The dictionary arrives floating; sinking it gives an ordinary reference that the
            // unref below can release after the lookup.
            g_variant_ref_sink(props);
            value = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(props);
        }
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                       "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else if (m == "Event" || m == "EventGroup") {
        // Each entry acts at most once a call and each unknown id is named
        // once, up to a bound: a long list costs one pass and nothing more.
        std::vector<TrayAction> actions;
        std::vector<bool> clicked(count + 1, false);
        std::vector<int> unknown;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        const auto menu = tray_menu(tray_);
        // Sorts one event into actions or unknown. With 7 entries and entry 3 enabled, the clicks
        // 3, 3, 12, 12 give one action and the single error id 12. Clicks on disabled entries and
        // events of other kinds are dropped without an error.
        auto take = [&](gint32 id, std::string_view kind) {
            if (!valid_entry(id, count)) {
                if (unknown.size() < kMaxIdErrors && std::find(unknown.begin(), unknown.end(), id) == unknown.end()) {
                    unknown.push_back(id);
                    g_variant_builder_add(&errors, "i", id);
                }
                return;
            }
            const auto& entry = menu[static_cast<std::size_t>(id - 1)];
            if (kind != "clicked" || !entry.enabled || clicked[static_cast<std::size_t>(id)]) return;
            clicked[static_cast<std::size_t>(id)] = true;
            actions.push_back(entry.action);
        };
        gint32 id = 0;
        const char* kind = nullptr;
        if (m == "Event") {
            g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
            // Comes before the reply, because kind points into parameters, which the invocation
            // owns.
            take(id, kind);
            // A single Event has no error list in its reply, so an unknown id is ignored and the
            // unused builder is cleared.
            g_variant_builder_clear(&errors);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            GVariantIter* iter = nullptr;
            g_variant_get(parameters, "(a(isvu))", &iter);
            while (g_variant_iter_next(iter, "(i&svu)", &id, &kind, nullptr, nullptr)) take(id, kind);
            g_variant_iter_free(iter);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        }
        // act() takes mutex_ itself and may run for a while, so the lock is given up first. The
        // reply has already gone to GDBus, which matters for Quit, where act() doesn't return.
        lock.unlock();
        for (TrayAction a : actions) act(a);
    } else if (m == "AboutToShow") {
        // The host never needs to fetch the menu again before showing it, because changes are
        // pushed by ItemsPropertiesUpdated.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)",
                                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                        g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        // GDBus turns away undeclared methods itself, so this is reached only if kIntrospection
        // declares a menu method that has no branch above.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "no such method");
    }
}

// Carries out one action from the icon or the menu and then signals whatever it changed. It must
// be called without mutex_ held.
void TrayService::act(TrayAction action) {
    // Copies taken under the lock; the work itself (hyprctl, engine locks,
    // starting a program) runs without it.
    std::unique_lock lock(mutex_);
    const WindowHandle window = tray_.window_handle;
    const EngineHandle engine = tray_.engine_handle;
    const bool connected = tray_.connected;
    lock.unlock();
    switch (action) {
        case TrayAction::None:
            return;
        case TrayAction::ToggleWindow:
            toggle_window(window);
            break;
        case TrayAction::Connection:
            // The direction follows the connected flag copied above: a connected tray asks to
            // disconnect, any other asks for a search. Both engine pointers are dereferenced
            // unchecked, so the handle given to start_tray() has to have them set.
            post_engine_command(*engine.state, *engine.link, connected ? Target::disconnected() : Target::search());
            break;
        case TrayAction::OpenLogFolder:
            open_with_xdg_open(state_dir());
            break;
        case TrayAction::Quit:
            // A running recording is finished first, for a bounded time.
            if (engine.recorder) finish_recordings(*engine.recorder);
            g_dbus_connection_flush_sync(connection_, nullptr, nullptr);  // the menu's reply goes out first
            // _exit() runs no destructors and no exit handlers, so buffered log lines would be
            // lost without this flush.
            logging::get(kTrayLogTarget)->flush();
            ::_exit(0);
    }
    lock.lock();
    // Run after the action, so that a label or title that depends on its result reaches the host
    // at once.
    refresh_locked();
}

// Answers property reads for both objects from the current state. Every property declared in
// kIntrospection has a branch here. That has to stay so, because the final nullptr sets no GError
// to explain itself to GDBus.
GVariant* TrayService::property(const char* interface, const char* name) {
    std::lock_guard lock(mutex_);
    const std::string n = name;
    if (std::string(interface) == kMenuInterface) {
        if (n == "Version") return g_variant_new_uint32(3);
        if (n == "TextDirection") return g_variant_new_string("ltr");
        if (n == "Status") return g_variant_new_string("normal");
        if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("glimmerframe");
    if (n == "Title") return g_variant_new_string(tray_title(tray_).c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconPixmap") return pixmaps_variant(tray_.pixmaps);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
    if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
        return g_variant_new_string("");
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), "", "");
    // Tells the host that the item handles Activate itself, so a plain click toggles the window
    // instead of just opening the menu.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

// Sets up the tray completely before any thread exists, so a failure in start() comes back as an
// error with nothing left running.
Result<TrayHandle> start_tray(TrayStart start) {
    Tray tray;
    tray.status_text = std::move(start.status_text);
    // If the logo doesn't decode, the list is empty and the tray still starts, just without a
    // picture.
    tray.pixmaps = tray_pixmaps(GF_ASSET(logo_png));
    tray.engine_handle = std::move(start.engine);
    tray.window_handle = std::move(start.window);
    auto service = std::make_shared<TrayService>(std::move(tray));
    GF_TRY_VOID(service->start());
    try {
        // Both threads run for the life of the process.
        std::thread([service] { service->run(); }).detach();
        // The lambda is mutable because it moves its captured engine handle and service pointer
        // into the status loop.
        std::thread([engine = std::move(start.status_engine), service]() mutable {
            tray_status_loop(std::move(engine), TrayHandle{std::move(service)});
        }).detach();
    } catch (const std::system_error&) {
        // A failure on the second thread finds the first already detached and running, so there is
        // no simple way back to an ordinary error.
        panic("failed to spawn thread");
    }
    return TrayHandle{std::move(service)};
}

}  // namespace glimmerframe
