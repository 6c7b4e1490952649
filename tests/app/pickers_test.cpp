// The folder and picture choosers on a private session bus and X server
// (run under scripts/with-display): real zenity driven with xdotool when
// there is no portal, a zenity stand-in for its argument vector and the
// picture checks, and a FileChooser portal stand-in on the bus.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/background_job.h"
#include "app/pickers.h"
#include "app/runner.h"
#include "base/process.h"
#include "helpers/log_capture.h"
#include "helpers/picture_files.h"
#include "helpers/scoped_env.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the pickers against three kinds of chooser and checks the path, the message, the log and
// the repaint they produce. The first test types and clicks into a real dialog while the picker
// runs as a background job. The others put a script in place of zenity through PATH, and some also
// start a portal on the session bus, which must then be asked instead of the script. A portal has
// to be up before a picker is called, so its constructor waits for that. This limit bounds both
// the wait for a dialog and the wait for a job.
constexpr auto kWait = 60s;

using testing::ScopedEnv;

// Encodes a 4 × 4 picture and then overwrites the size in its header, so a picture 12000 pixels
// wide costs no more than a tiny one.
void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    // Sixteen pixels of four bytes each.
    auto png = testing::encode_png(std::vector<std::uint8_t>(16 * 4, 200), 4, 4);
    testing::set_png_size(png, width, height);  // only the header is read
    testing::write_bytes(path.string(), png);
}

bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv, 20s);
    // True only if the program could be run and also reported success.
    return run.ok() && run->exit_status == 0;
}

// Waits for zenity's dialog and gives it the input focus (there is no window manager).
bool focus_zenity() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The search fails until a visible window exists, so a failure here means trying again,
        // not giving up.
        auto found = run_program({"xdotool", "search", "--onlyvisible", "--class", "zenity"});
        if (found.ok() && found->exit_status == 0 && !found->out.empty()) {
            std::this_thread::sleep_for(2s);  // the dialog fills in its views after mapping
            // xdotool prints one window id per line and the first is taken. Without a line break
            // find gives npos and the whole output is used.
            const std::string id = found->out.substr(0, found->out.find('\n'));
            return xdotool({"windowfocus", id});
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// Polls the job every 50 ms until it finishes or kWait has passed, and records a failure if it is
// late, before handing over the result.
template <typename T>
T wait_for(BackgroundJob<T>& picker) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!picker.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(picker.finished());
    return picker.take();
}

TEST(Pickers, RealZenityPicksAPictureAndAFolderWhenThereIsNoPortal) {
    testing::TempDir dir("gf-pickers");
    const fs::path picture = dir.path() / "my picture.png";
    write_png(picture, 40, 30);
    auto context = std::make_shared<HeadlessContext>();
    // Atomic, because the picker runs on the job's thread and may call the waker there while this
    // thread reads the count.
    std::atomic<int> repaints{0};
    context->set_waker([&] { ++repaints; });

    testing::LogCapture log;
    // The job captures the shared pointer by copy, so the context stays alive for as long as the
    // picker needs it.
    auto image = BackgroundJob<std::optional<ImagePick>>::start([context] { return pick_background_image(context); });
    ASSERT_TRUE(focus_zenity());
    // Ctrl+L opens the location field of the GTK file chooser, where a path can be typed.
    ASSERT_TRUE(xdotool({"key", "ctrl+l"}));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", picture.string()}));
    // Gives the chooser time to take in the typed path before Return confirms it.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(xdotool({"key", "Return"}));
    auto pick = wait_for(image);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->path, picture.string());
    EXPECT_FALSE(pick->message);
    EXPECT_GE(repaints.load(), 1);
    // Shows that no portal answered and the dialog really was zenity's.
    EXPECT_TRUE(log.contains("Using zenity fallback"));

    // The file chooser lists the working folder in its side bar: a click
    // there and on OK chooses it.
    const fs::path folder = dir.path() / "captures";
    fs::create_directories(folder);
    const fs::path here = fs::current_path();
    // A child process inherits the working folder, which is how the dialog comes to list this one.
    // It must stay set until the job on the other thread has launched zenity; a focused dialog
    // proves that.
    fs::current_path(folder);
    auto chooser = BackgroundJob<std::optional<std::string>>::start(pick_captures_folder);
    const bool focused = focus_zenity();
    // Restored before the assertion, so that a failure cannot leave later tests in a folder that
    // is about to be deleted.
    fs::current_path(here);
    ASSERT_TRUE(focused);
    // Fixed screen positions: the first click selects the folder in the side bar, the second
    // presses OK. They hold only while the dialog keeps its size and place on the test display.
    ASSERT_TRUE(xdotool({"mousemove", "49", "135", "click", "1"}));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(xdotool({"mousemove", "1046", "795", "click", "1"}));
    EXPECT_EQ(wait_for(chooser), folder.string());
}

// Gives each test a private folder as its whole PATH, holding a script called zenity. A test sets
// the reply with answer() and reads the received arguments with args().
class ZenityStandIn : public ::testing::Test {
protected:
    ZenityStandIn() : dir_("gf-pickers"), path_("PATH", (dir_.path() / "bin").string()) {
        fs::create_directories(dir_.path() / "bin");
        // Only shell built-ins: PATH holds nothing else.
        const std::string bin = (dir_.path() / "bin").string();
        // The script writes its arguments one per line, replacing those of the last call. A
        // missing or empty answer file makes it exit with 1, as a cancelled dialog does; otherwise
        // it prints the file. IFS= and -r keep leading spaces and backslashes intact.
        testing::spit(dir_.path() / "bin" / "zenity",
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + bin + "/args'\n"
                      "[ -s '" + bin + "/answer' ] || exit 1\n"
                      "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '" + bin + "/answer'\n");
        // Without the execute permission the script could not be started.
        fs::permissions(dir_.path() / "bin" / "zenity", fs::perms::owner_all);
    }
    // An empty text stands for a cancelled dialog.
    void answer(const std::string& text) { testing::spit(dir_.path() / "bin" / "answer", text); }
    std::string args() const { return testing::slurp(dir_.path() / "bin" / "args"); }

    // Declared before path_, whose initial value is built from it; members are initialised in the
    // order of declaration.
    testing::TempDir dir_;
    ScopedEnv path_;
};

TEST_F(ZenityStandIn, ArgumentsAndThePictureChecks) {
    answer("  /srv/Glimmer Captures\n");
    // The spaces before the path and the line break after it are removed, while the space inside
    // the name stays.
    EXPECT_EQ(pick_captures_folder(), "/srv/Glimmer Captures");
    EXPECT_EQ(args(), "--no-markup\n--file-selection\n--directory\n");

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> message;
    };
    // The limit is inclusive and applies to each side: 12000 passes, 12001 fails whether it is the
    // width or the height.
    const Case cases[] = {
        {"12000 wide", [](const fs::path& p) { write_png(p, 12000, 10); }, std::nullopt},
        {"12001 wide", [](const fs::path& p) { write_png(p, 12001, 10); },
         "That image is too large (over 12000 pixels wide or tall)."},
        {"12001 tall", [](const fs::path& p) { write_png(p, 10, 12001); },
         "That image is too large (over 12000 pixels wide or tall)."},
        {"a JPEG", [](const fs::path& p) {
             testing::write_bytes(p.string(), testing::encode_jpeg(std::vector<std::uint8_t>(64 * 4, 90), 8, 8));
         }, std::nullopt},
        {"text named .png", [](const fs::path& p) { testing::spit(p, "not a picture\n"); },
         "Couldn't open that image. Try a PNG or JPEG."},
        {"missing file", [](const fs::path&) {}, "Couldn't open that image. Try a PNG or JPEG."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every file is named .png, even the JPEG and the text, so the verdict has to come from
        // the content and not from the extension.
        const fs::path file = dir_.path() / (std::string(c.name) + ".png");
        c.make(file);
        answer(file.string() + "\n");
        auto pick = pick_background_image(nullptr);
        // A rejected picture is still a pick: the path comes back together with a message, and
        // only a cancelled dialog gives nothing.
        ASSERT_TRUE(pick);
        EXPECT_EQ(pick->path, file.string());
        EXPECT_EQ(pick->message, c.message);
    }
    // These are the arguments of the last case. The filter's option and its value arrive as two
    // separate arguments.
    EXPECT_EQ(args(), "--no-markup\n--file-selection\n--file-filter\nImages | *.png *.jpg *.jpeg\n");

    // Cancelled: nothing, and still a repaint.
    answer("");
    auto context = std::make_shared<HeadlessContext>();
    int repaints = 0;
    context->set_waker([&] { ++repaints; });
    EXPECT_FALSE(pick_background_image(context));
    EXPECT_EQ(repaints, 1);
    EXPECT_FALSE(pick_captures_folder());
}

TEST_F(ZenityStandIn, WithoutAnyChooserBothPickersGiveNothingAndLog) {
    // PATH holds nothing else, so starting zenity now fails, which is a different outcome from a
    // cancelled dialog.
    fs::remove(dir_.path() / "bin" / "zenity");
    testing::LogCapture log;
    EXPECT_FALSE(pick_captures_folder());
    EXPECT_FALSE(pick_background_image(nullptr));
    // One fallback record from each of the two calls.
    EXPECT_EQ(log.count("Using zenity fallback"), 2);
    EXPECT_TRUE(log.contains("Failed to pick folder with zenity: "));
    EXPECT_TRUE(log.contains("Failed to pick file with zenity: "));
}

// ---- a FileChooser portal on the session bus ------------------------------

constexpr const char* kPortalXml = R"xml(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Answers every OpenFile with one file URI, as the desktop's portal does:
// the request's path in the reply, then its Response signal. An older portal
// makes up its own request path: `elsewhere` answers on such a path, then
// sends a cancel on the path the caller predicted.
class PortalStandIn {
public:
    // Returns only when the thread has registered the object and asked for the bus name, so a
    // picker called next can find the portal. The thread starts in the body because it uses
    // members declared after thread_, which are not yet built while thread_ is being initialised.
    explicit PortalStandIn(std::string uri, bool elsewhere = false) : uri_(std::move(uri)), elsewhere_(elsewhere) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [this] { return ready_; });
    }
    ~PortalStandIn() {
        // loop_ was set before ready_ was signalled, so it is valid here. Quitting from this
        // thread is allowed and wakes the loop; the join then waits until the name is released.
        g_main_loop_quit(loop_);
        thread_.join();
    }
    // Returns a copy made under the lock, since a later call may replace the title on the portal's
    // thread.
    std::string last_title() {
        std::lock_guard lock(mutex_);
        return title_;
    }
    bool last_directory() {
        std::lock_guard lock(mutex_);
        return directory_;
    }

private:
    // Called by the loop in run(), on the portal's thread, for each method call.
    static void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<PortalStandIn*>(data);
        const char *title = nullptr, *token = "t";
        GVariant* options = nullptr;
        // The strings are borrowed from the parameters, but "@a{sv}" gives a reference to the
        // options that has to be released. The parent window is skipped.
        g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &title, &options);
        g_variant_lookup(options, "handle_token", "&s", &token);
        // A gboolean and not a bool, because GLib writes a whole int through this pointer.
        gboolean directory = FALSE;
        g_variant_lookup(options, "directory", "b", &directory);
        {
            std::lock_guard lock(self->mutex_);
            self->title_ = title;
            self->directory_ = directory;
        }
        // Bus names such as ":1.42" become "1_42" in a request path: the colon is dropped and dots
        // turn into underscores. With the token "t" the predicted path ends in "/1_42/t".
        std::string name = sender + 1;
        for (char& c : name)
            if (c == '.') c = '_';
        const std::string predicted = std::string("/org/freedesktop/portal/desktop/request/") + name + "/" + token;
        const std::string path =
            self->elsewhere_ ? std::string("/org/freedesktop/portal/desktop/request/7/") + token : predicted;
        // The token may point into the options, so they are released only after both paths have
        // been copied into strings.
        g_variant_unref(options);
        // The reply goes out before the signal, so the caller can learn the request path before
        // the answer arrives on it.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        const char* uris[] = {self->uri_.c_str(), nullptr};
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
        g_dbus_connection_emit_signal(connection, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                      g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)), nullptr);
        // This second Response carries code 1 and no results. A picker that accepted it on the
        // predicted path would report a cancel instead of the chosen file.
        if (self->elsewhere_)
            g_dbus_connection_emit_signal(connection, sender, predicted.c_str(), "org.freedesktop.portal.Request",
                                          "Response", g_variant_new("(u@a{sv})", 1u, g_variant_new_array(
                                                                        G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                          nullptr);
    }

    void run() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers an object's calls to the context that was the thread's default at
        // registration, so this must come first for on_call to run in this loop.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        // The object is registered before the name is requested, so whoever sees the name also
        // finds the object behind it.
        const guint object = g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                                               info->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        {
            // Set under the mutex, so the constructor cannot miss the change between its check and
            // its wait.
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        g_main_loop_run(loop_);
        // g_bus_get_sync returns a connection shared by the whole process, so dropping our
        // reference need not close it. Releasing the name explicitly lets later tests run without
        // a portal again.
        reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName",
                                            g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        g_dbus_connection_unregister_object(connection, object);
        g_dbus_node_info_unref(info);
        g_object_unref(connection);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // This and elsewhere_ are set before the thread starts and only read afterwards, so they need
    // no lock.
    std::string uri_;
    bool elsewhere_ = false;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;        // under mutex_
    std::string title_;         // under mutex_
    bool directory_ = false;    // under mutex_
};

TEST_F(ZenityStandIn, ThePortalAnswersFirst) {
    const fs::path picture = dir_.path() / "from portal.png";
    write_png(picture, 64, 64);
    // A decoy: if a picker asked zenity despite the portal, this path would show up in the result.
    answer("/from/zenity\n");
    testing::LogCapture log;
    {
        // Escapes the path for use in a URI but leaves the slashes: "from portal.png" becomes
        // "from%20portal.png", which the picker has to decode.
        PortalStandIn portal("file://" + std::string(g_uri_escape_string(picture.c_str(), "/", FALSE)));
        auto pick = pick_background_image(nullptr);
        ASSERT_TRUE(pick);
        EXPECT_EQ(pick->path, picture.string());
        EXPECT_FALSE(pick->message);
        EXPECT_FALSE(portal.last_directory());

        EXPECT_EQ(pick_captures_folder(), picture.string());
        EXPECT_TRUE(portal.last_directory());
        EXPECT_EQ(portal.last_title(), "Save captures to");
    }
    EXPECT_FALSE(log.contains("Using zenity fallback"));
}

TEST_F(ZenityStandIn, ThePortalsAnswerIsTakenOnTheRequestPathItReturns) {
    const fs::path picture = dir_.path() / "from an older portal.png";
    write_png(picture, 64, 64);
    answer("/from/zenity\n");
    testing::LogCapture log;
    // With true the answer comes on a path the caller could not predict, so the picker has to
    // follow the path in the reply.
    PortalStandIn portal("file://" + std::string(g_uri_escape_string(picture.c_str(), "/", FALSE)), true);
    auto pick = pick_background_image(nullptr);
    ASSERT_TRUE(pick) << "the answer on the returned path was missed";
    EXPECT_EQ(pick->path, picture.string());
    // The folder picker must find its answer on the returned path in the same way.
    EXPECT_EQ(pick_captures_folder(), picture.string());
    EXPECT_FALSE(log.contains("Using zenity fallback"));
}

}  // namespace
}  // namespace glimmerframe
