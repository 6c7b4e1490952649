/*
 * Gets a path from the user by asking the desktop portal first and zenity when the portal can't be
 * used. The portal answers by a D-Bus signal, so ask_portal runs a main loop of its own until
 * on_response or on_closed fills in the Wait on its stack. Two layers of optional keep the
 * outcomes apart: no PortalAnswer leads to zenity, while an answer without a path means no choice
 * and ends the matter.
 */
#include "app/file_chooser.h"

#include <atomic>

#include <fmt/format.h>
#include <gio/gio.h>

#include "app/app.h"
#include "base/logging.h"
#include "base/panic.h"
#include "base/process.h"

namespace glimmerframe {
namespace {

// The answer of one portal request: none when the portal could not be used.
struct PortalAnswer {
    std::optional<std::string> path;  // absent: cancelled
};

// Frees the error, so the caller's pointer must not be used afterwards. A null error gives
// "unknown error".
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Shared between ask_portal and its two signal handlers by plain pointer, so both handlers have to
// be removed before it goes out of scope.
struct Wait {
    GMainLoop* loop = nullptr;
    std::string request_path;  // whose Response answers us
    bool answered = false;
    std::optional<std::string> path;
};

void on_response(GDBusConnection*, const char*, const char* object_path, const char*, const char*,
                 GVariant* parameters, gpointer data) noexcept {
    guard_c_callback("the file chooser's response handler", [&] {
        auto* wait = static_cast<Wait*>(data);
        // The subscription covers every request path, so answers to other requests are dropped
        // here, as is anything after the first answer.
        if (wait->answered || object_path != wait->request_path) return;
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &code, &results);
        // In the portal's protocol 0 means the user chose something; other codes leave the path
        // absent.
        if (code == 0) {
            const char** uris = nullptr;
            // This format borrows the strings from the results and allocates just the array. Hence
            // g_free for the array alone, and the results are released after the last use of a
            // string.
            if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) {
                // A URI that names no local file gives null, and the outcome is then the same as a
                // cancel.
                if (gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr)) {
                    wait->path = std::string(file);
                    g_free(file);
                }
            }
            g_free(uris);
        }
        g_variant_unref(results);
        wait->answered = true;
        g_main_loop_quit(wait->loop);
    });
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) noexcept {
    auto* wait = static_cast<Wait*>(data);
    wait->answered = true;  // nothing more will come; counts as no choice
    g_main_loop_quit(wait->loop);
}

std::optional<PortalAnswer> ask_portal(bool folder, const std::string& title, const std::vector<FileFilter>& filters) {
    // GDBus delivers signals to the context that is the thread's default when the handler is
    // subscribed. It is therefore pushed before anything else, and the loop below runs these
    // handlers without touching the sources of other contexts.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Runs on each return, the early ones included, and drops the connection before the context it
    // reports to.
    struct Cleanup {
        GMainContext* context;
        GDBusConnection* connection = nullptr;
        ~Cleanup() {
            if (connection) g_object_unref(connection);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        }
    } cleanup{context};

    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        logging::get(kAppLogTarget)->debug("no portal: {}", take_error(error));
        return std::nullopt;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) {
        logging::get(kAppLogTarget)->debug("no portal: {}", take_error(error));
        return std::nullopt;
    }
    cleanup.connection = connection;
    // Losing the session bus must not end the process; on_closed ends the wait instead.
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    // We listen before the call, so the answer cannot arrive unheard: to the
    // portal's Responses on every path, taking the one on the request path
    // predicted from the token until the reply names the real one (older
    // portals make up their own). Signals wait in our context until the loop
    // runs, after the reply.
    static std::atomic<unsigned> counter{0};
    // The counter is atomic, so requests made at the same time from several threads get different
    // tokens.
    const std::string token = fmt::format("glimmerframe{}", ++counter);
    // Builds the sender part of the request path: the unique name ":1.42" loses its colon and
    // becomes "1_42".
    std::string sender = g_dbus_connection_get_unique_name(connection) + 1;
    for (char& c : sender)
        if (c == '.') c = '_';

    Wait wait;
    wait.loop = g_main_loop_new(context, FALSE);
    wait.request_path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
    const gulong closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &wait);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (folder) g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    // A filter "Pictures" with png and jpg becomes ("Pictures", [(0, "*.png"), (0, "*.jpg")]),
    // where 0 marks a glob pattern.
    if (!filters.empty()) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
        for (const auto& f : filters) {
            GVariantBuilder patterns;
            g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
            for (const auto& e : f.extensions)
                g_variant_builder_add(&patterns, "(us)", 0u, ("*." + e).c_str());
            g_variant_builder_add(&list, "(s@a(us))", f.name.c_str(), g_variant_builder_end(&patterns));
        }
        g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&list));
    }
    // The 30 seconds limit the portal's reply with the request handle, not the user, whose time is
    // spent in the loop below without a limit.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ss@a{sv})", "", title.c_str(), g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    std::optional<PortalAnswer> answer;
    if (!reply) {
        logging::get(kAppLogTarget)->debug("no portal: {}", take_error(error));
    } else {
        const char* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // The handle belongs to the reply, so it is copied before the reply is released.
        wait.request_path = handle;
        g_variant_unref(reply);
        // A quit that came before the run would have no effect, so the loop is entered just while
        // the answer is outstanding.
        if (!wait.answered) g_main_loop_run(wait.loop);
        // Set even without a path, which keeps choose from opening a second dialog after a cancel.
        answer = PortalAnswer{wait.path};
    }
    g_signal_handler_disconnect(connection, closed_handler);
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_main_loop_unref(wait.loop);
    return answer;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    // Text of nothing but whitespace ends here, as there is no first character to cut from.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> ask_zenity(bool folder, const std::vector<FileFilter>& filters) {
    logging::get(kAppLogTarget)->warn("Using zenity fallback");
    // The dialog stays open for as long as the user takes.
    auto run = run_program(zenity_arguments(folder, filters), std::chrono::hours(24 * 20));
    if (!run.ok()) {
        logging::get(kAppLogTarget)->error("Failed to pick {} with zenity: {}", folder ? "folder" : "file",
                                           run.error().to_string());
        return std::nullopt;
    }
    // A cancelled dialog ends with a non-zero status, so it yields no path, like a failed start
    // but without an error in the log.
    if (run->exit_status != 0) return std::nullopt;
    // zenity prints the path followed by a line break, which would otherwise become part of the
    // name.
    std::string path = trimmed(run->out);
    if (path.empty()) return std::nullopt;
    return path;
}

std::optional<std::string> choose(bool folder, const std::string& title, const std::vector<FileFilter>& filters) {
    if (auto answer = ask_portal(folder, title, filters)) return answer->path;
    return ask_zenity(folder, filters);
}

}  // namespace

std::vector<std::string> zenity_arguments(bool folder, const std::vector<FileFilter>& filters) {
    std::vector<std::string> args{"zenity", "--no-markup", "--file-selection"};
    if (folder) args.push_back("--directory");
    for (const auto& f : filters) {
        std::string patterns;
        // Builds one space-separated list, so png and jpg under "Pictures" give the single
        // argument "Pictures | *.png *.jpg" after its flag.
        for (const auto& e : f.extensions) patterns += (patterns.empty() ? "*." : " *.") + e;
        args.push_back("--file-filter");
        args.push_back(f.name + " | " + patterns);
    }
    return args;
}

std::optional<std::string> choose_folder(const std::string& title) { return choose(true, title, {}); }

std::optional<std::string> choose_file(const std::string& title, const std::vector<FileFilter>& filters) {
    return choose(false, title, filters);
}

}  // namespace glimmerframe
