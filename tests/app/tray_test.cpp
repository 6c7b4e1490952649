// The tray icon: its texts and menu as plain decisions, its pictures, and
// glimmerframe-app's real item on a private session bus with the real
// StatusNotifierWatcher (run under scripts/with-display --tray), seen from
// the desktop's side with gdbus and dbus-monitor.
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fonts.h"
#include "app/runner.h"
#include "app/tray.h"
#include "app/tray_icon.h"
#include "app/tray_service.h"
#include "app/window_handle.h"
#include "base/process.h"
#include "helpers/app_process.h"
#include "helpers/engine_status_builder.h"
#include "helpers/media_helpers.h"
#include "helpers/scoped_env.h"
#include "helpers/temp_dir.h"
#include "helpers/x11_window.h"
#include "records/settings.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::AppProcessOptions;
using testing::EngineStatusBuilder;

// Upper bound for one wait. The polls return as soon as their condition holds, so a long limit
// costs time only when something fails.
constexpr auto kWait = 60s;

// The cases fix the order of precedence: a connected phone beats a connection attempt, an attempt
// beats the search target, and without either the target decides between "Disconnected" and
// "Waiting for a phone".
TEST(TrayStatus, TextAndConnectedFlagFirstMatchWins) {
    const SocketAddress at = SocketAddress::v4({192, 0, 2, 7}, 47823);
    // With an empty name the text falls back to the plain word "phone".
    PhoneStatus nameless = testing::greeted_phone("", at);
    struct Case {
        const char* name;
        EngineStatus status;
        std::string text;
        bool connected;
    };
    const Case cases[] = {
        {"connected wins over connecting",
         EngineStatusBuilder().connected(testing::greeted_phone("Pixel 8", at)).connecting_to("Pixel 8").build(),
         "Connected to Pixel 8", true},
        {"a phone without a name", EngineStatusBuilder().connected(nameless).build(), "Connected to phone", true},
        {"connecting", EngineStatusBuilder().target(Target::search()).connecting_to("Pixel").build(),
         "Connecting to Pixel\u2026", false},
        {"disconnected", EngineStatusBuilder().target(Target::disconnected()).build(), "Disconnected", false},
        {"no target reads as disconnected", EngineStatusBuilder().target(std::nullopt).build(), "Disconnected",
         false},
        {"searching", EngineStatusBuilder().target(Target::search()).build(), "Waiting for a phone", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text and flag are compared as one pair, so a right text with a wrong flag still fails.
        EXPECT_EQ(tray_status_of(c.status), std::make_pair(c.text, c.connected));
    }
}

// The first half uses a Tray as constructed, with only the visibility flag filled in: its text is
// "Waiting for a phone" and it counts as not connected.
TEST(TrayMenu, SevenEntriesFollowTheWindowAndTheConnection) {
    Tray tray;
    // The flag is shared with the window, and the label of the third entry is chosen from it.
    tray.window_handle.visible = std::make_shared<std::atomic<bool>>(true);
    auto menu = tray_menu(tray);
    ASSERT_EQ(menu.size(), 7u);
    // The status line is compared whole, because it must be disabled and carry no action: it is
    // there to be read, not clicked.
    EXPECT_EQ(menu[0], (TrayMenuEntry{false, "Waiting for a phone", false, TrayAction::None}));
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[2].label, "Hide window");
    EXPECT_EQ(menu[3].label, "Look for a phone");
    EXPECT_TRUE(menu[4].separator);
    EXPECT_EQ(menu[5], (TrayMenuEntry{false, "Open log folder", true, TrayAction::OpenLogFolder}));
    EXPECT_EQ(menu[6], (TrayMenuEntry{false, "Quit Glimmer Frame", true, TrayAction::Quit}));
    tray.window_handle.visible->store(false);
    tray.connected = true;
    tray.status_text = "Connected to Pixel";
    // The menu is a list of values built from the tray's state at the time of the call, so it has
    // to be built again after the changes above.
    menu = tray_menu(tray);
    EXPECT_EQ(menu[0].label, "Connected to Pixel");
    EXPECT_EQ(menu[2].label, "Show window");
    EXPECT_EQ(menu[3].label, "Disconnect phone");
    EXPECT_EQ(tray_title(tray), "Glimmer Frame: Connected to Pixel");
}

TEST(TrayIcon, FourSizesInAlphaRedGreenBlue) {
    Picture solid{256, 256, {}};
    // Four different channel values, so that a swapped channel would show up in the comparisons
    // below.
    for (int i = 0; i < 256 * 256; ++i) solid.rgba.insert(solid.rgba.end(), {10, 20, 30, 200});
    EXPECT_EQ(lanczos3_resize(solid, 256, 256).rgba, solid.rgba);  // same size: copied
    // A flat picture stays flat through the filter's normalised weights.
    const Picture small = lanczos3_resize(solid, 22, 22);
    ASSERT_EQ(small.rgba.size(), 22u * 22 * 4);
    for (std::size_t i = 0; i < small.rgba.size(); i += 4)
        ASSERT_EQ(std::vector<std::uint8_t>(small.rgba.begin() + i, small.rgba.begin() + i + 4),
                  (std::vector<std::uint8_t>{10, 20, 30, 200}));
    // A step edge rings a little on both sides, as Lanczos does, and keeps its middle.
    Picture edge{64, 1, {}};
    // Red jumps from 0 to 255 at x = 32. Halved in width, the step falls between output pixels 15
    // and 16.
    for (int x = 0; x < 64; ++x) edge.rgba.insert(edge.rgba.end(), {std::uint8_t(x < 32 ? 0 : 255), 0, 0, 255});
    const Picture half = lanczos3_resize(edge, 32, 1);
    EXPECT_EQ(half.rgba[0], 0);
    // The last output pixel lies far from the step, so it must still be full red; likewise the
    // first one stays at 0.
    EXPECT_EQ(half.rgba[31 * 4], 255);
    // Pixels 14 and 17 lie on either side of the step. Their sum reaches 510 only if both are full
    // red, so this fails when the dark side has turned bright.
    EXPECT_LT(half.rgba[14 * 4] + half.rgba[17 * 4], 2 * 255);

    const auto png = testing::slurp(std::string(GF_SOURCE_DIR) + "/assets/logo.png");
    const auto pixmaps = tray_pixmaps({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    ASSERT_EQ(pixmaps.size(), 4u);
    const int sizes[] = {22, 32, 48, 64};
    auto logo = decode_picture({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    ASSERT_TRUE(logo.ok());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pixmaps[i].width, sizes[i]);
        EXPECT_EQ(pixmaps[i].height, sizes[i]);
        // The expected picture comes from the same resize function, so this loop is about sizes
        // and byte order, not about the quality of the filter.
        const Picture scaled = lanczos3_resize(*logo, sizes[i], sizes[i]);
        ASSERT_EQ(pixmaps[i].argb.size(), scaled.rgba.size());
        for (std::size_t p = 0; p < scaled.rgba.size(); p += 4) {
            // Alpha moves from last place to first: the RGBA bytes 10, 20, 30, 200 become 200, 10,
            // 20, 30.
            ASSERT_EQ(pixmaps[i].argb[p], scaled.rgba[p + 3]);
            ASSERT_EQ(pixmaps[i].argb[p + 1], scaled.rgba[p]);
            ASSERT_EQ(pixmaps[i].argb[p + 3], scaled.rgba[p + 2]);
        }
    }
    // Input without any bytes gives an empty list instead of a failure.
    EXPECT_TRUE(tray_pixmaps(std::span<const std::uint8_t>()).empty());
}

// ---- the real program on the bus -------------------------------------------

std::string gdbus(const std::vector<std::string>& args) {
    // The caller names the gdbus subcommand itself, because both call and introspect are used
    // below.
    std::vector<std::string> argv{"gdbus"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv, 20s);
    if (!run.ok()) return "failed: " + run.error().to_string();
    // Error output is appended, so a refused call shows its reason in a failed assertion, and an
    // exact match also requires that nothing was written there.
    return run->out + run->err;
}

// Polls the watcher until an item is registered; its bus name.
std::string registered_item() {
    // The two numbers are a process id and a counter. Searching for this pattern lifts the name
    // out of the list that gdbus prints around it.
    const std::regex name(R"(org\.kde\.StatusNotifierItem-[0-9]+-[0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = gdbus({"call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                                       "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
        std::smatch m;
        // The first match is taken, so the bus must hold no other item when a test asks for the
        // app's.
        if (std::regex_search(out, m, name)) return m.str();
        std::this_thread::sleep_for(200ms);
    }
    // The empty name stands for a timeout; callers assert that it is not empty before they use it.
    return {};
}

// Returns gdbus's raw text and not the bare title, so comparisons include the tuple and variant
// marks, as in (<'...'>,) and a line end.
std::string title(const std::string& item) {
    return gdbus({"call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem", "--method",
                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title"});
}

bool wait_title(const std::string& item, const std::string& text) {
    const std::string want = "(<'" + text + "'>,)\n";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // A call that fails gives some other text, so an item that is not answering yet is simply
        // asked again.
        if (title(item) == want) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Sends the event a desktop sends for a click. Ids count from 1 because 0 is the root, so id 3 is
// menu[2], the window entry. The reply "()" confirms receipt; callers wait for the effect
// separately.
std::string click(const std::string& item, int id) {
    return gdbus({"call", "--session", "--dest", item, "--object-path", "/MenuBar", "--method",
                  "com.canonical.dbusmenu.Event", std::to_string(id), "clicked", "<0>", "0"});
}

// Asks for the tree below the root, id 0, to a depth of 10. The empty list of property names asks
// for all properties.
std::string layout(const std::string& item) {
    return gdbus({"call", "--session", "--dest", item, "--object-path", "/MenuBar", "--method",
                  "com.canonical.dbusmenu.GetLayout", "0", "10", "@as []"});
}

// pactl fails (no microphone); xdg-open logs its arguments and its open
// descriptors as "N -> target".
AppProcessOptions app_options(const fs::path& home) {
    // The stubs live inside the test's home, so they disappear with it and two tests do not share
    // a log.
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    testing::spit(bin / "pactl", "#!/bin/sh\nexit 1\n");
    testing::spit(bin / "xdg-open", "#!/bin/sh\n"
                                    "printf 'args %s\\n' \"$*\" >> '" + (bin / "xdg-open.log").string() + "'\n"
                                    "ls -l /proc/$$/fd | sed -n 's/.* \\([0-9]*\\) -> /\\1 -> /p' >> '" +
                                    (bin / "xdg-open.log").string() + "'\n");
    // Without the execute bit the search through PATH would pass over the stubs and reach the
    // installed programs.
    for (const char* p : {"pactl", "xdg-open"}) fs::permissions(bin / p, fs::perms::owner_all);
    AppProcessOptions o;
    // The stub folder goes first so that it wins, and the old PATH stays behind it for whatever
    // else the app starts.
    o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    o.env["HYPRLAND_INSTANCE_SIGNATURE"] = std::nullopt;
    return o;
}

// The app's window once it is shown; none when it never is.
std::optional<testing::X11WindowInfo> shown_window() {
    auto window = testing::find_x11_window(kAppId, kWait);
    // An X11 window can exist before it is viewable, so finding it is not enough. The two waits
    // have a limit of their own each, so this can take up to two minutes.
    if (!window || !testing::wait_x11_viewable(window->id, true, kWait)) return std::nullopt;
    return window;
}

// Has to run before the app starts, since the settings decide its first state: with auto_connect
// the tray begins with "Waiting for a phone", without it with "Disconnected".
void save_settings_for(const fs::path& home, bool auto_connect) {
    Settings s;
    s.onboarded = true;
    s.auto_connect = auto_connect;
    ASSERT_TRUE(save_settings_to(home / "config" / "glimmerframe", s).ok());
}

TEST(TrayOnTheBus, TheItemItsMenuAndItsActions) {
    testing::TempDir home("gf-tray");
    save_settings_for(home.path(), true);
    AppProcess app(home.path(), app_options(home.path()));
    const std::string item = registered_item();
    ASSERT_FALSE(item.empty()) << app.err();

    EXPECT_NE(gdbus({"introspect", "--session", "--dest", item, "--object-path", "/StatusNotifierItem"})
                  .find("interface org.kde.StatusNotifierItem {"),
              std::string::npos);
    EXPECT_NE(gdbus({"introspect", "--session", "--dest", item, "--object-path", "/MenuBar"})
                  .find("interface com.canonical.dbusmenu {"),
              std::string::npos);
    EXPECT_EQ(title(item), "(<'Glimmer Frame: Waiting for a phone'>,)\n");
    // The item tells the desktop where its menu lives. The helpers click and layout use this same
    // path as a fixed text.
    EXPECT_EQ(gdbus({"call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem", "--method",
                     "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"}),
              "(<objectpath '/MenuBar'>,)\n");

    const std::string menu = layout(item);
    // Matches one leaf of the layout: a one-digit id, its properties and an empty list of
    // children. The root does not match, because its list of children is not empty.
    const std::regex entry(R"(<\((\d), \{([^}]*)\}, @av \[\]\)>)");
    std::vector<std::pair<int, std::string>> entries;
    for (auto it = std::sregex_iterator(menu.begin(), menu.end(), entry); it != std::sregex_iterator(); ++it)
        entries.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    ASSERT_EQ(entries.size(), 7u) << menu;
    // The whole property text is compared, so an additional, missing or reordered property fails
    // too.
    EXPECT_EQ(entries[0].second, "'label': <'Waiting for a phone'>, 'enabled': <false>, 'visible': <true>");
    EXPECT_EQ(entries[1].second, "'type': <'separator'>, 'visible': <true>");
    EXPECT_EQ(entries[2].second, "'label': <'Hide window'>, 'enabled': <true>, 'visible': <true>");
    EXPECT_EQ(entries[6].second, "'label': <'Quit Glimmer Frame'>, 'enabled': <true>, 'visible': <true>");

    // Entry 3 hides and shows the real window.
    auto window = shown_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(click(item, 3), "()\n");
    EXPECT_TRUE(testing::wait_x11_viewable(window->id, false, kWait));
    // The label is read after the window has gone, and the same entry must now offer the way back.
    EXPECT_NE(layout(item).find("'Show window'"), std::string::npos);
    click(item, 3);
    EXPECT_TRUE(testing::wait_x11_viewable(window->id, true, kWait));

    // Entry 6 opens the state folder with descriptors 0-2 only (the shell
    // keeps its script and a copy of its output open on its own).
    const fs::path log = home.path() / "bin" / "xdg-open.log";
    click(item, 6);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The stub writes its arguments before its descriptors, so once a descriptor line is there the
    // first line is complete.
    while (testing::slurp(log).find("0 -> ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    const std::string opened = testing::slurp(log);
    EXPECT_EQ(opened.substr(0, opened.find('\n')),
              "args " + (testing::app_state_dir(home.path()) / "glimmerframe").string());
    const std::regex fd_line(R"((\d+) -> (.*))");
    // Keyed by descriptor number, so the targets of 1 and 2 can be looked up while the higher ones
    // are judged.
    std::map<int, std::string> fds;
    for (auto it = std::sregex_iterator(opened.begin(), opened.end(), fd_line); it != std::sregex_iterator(); ++it)
        fds[std::stoi((*it)[1])] = (*it)[2];
    // The targets of the standard descriptors serve as the allowed values below, so a log without
    // descriptor 2 cannot be judged.
    ASSERT_TRUE(fds.count(2)) << opened;
    for (const auto& [fd, target] : fds) {
        // Above 2, the script itself and copies of the output are accepted. A line such as "10 ->
        // .../bin/xdg-open" passes, while a socket or a device inherited from the app would fail.
        if (fd <= 2) continue;
        EXPECT_TRUE(target == (home.path() / "bin" / "xdg-open").string() || target == fds[1] || target == fds[2])
            << "descriptor " << fd << " -> " << target;
    }

    // Entry 7 quits with status 0.
    EXPECT_EQ(click(item, 7), "()\n");
    EXPECT_EQ(app.wait(kWait), 0);
}

TEST(TrayOnTheBus, QuitFinishesARunningRecordingFirst) {
    testing::TempDir home("gf-tray");
    save_settings_for(home.path(), true);
    auto o = app_options(home.path());
    // Another program takes the app's place but gets the same stubs and home, so it can be driven
    // through the tray in the same way.
    o.exe = std::string(GF_BINARY_DIR) + "/tests/app_recording_probe";
    o.env["GF_PROBE_CAPTURES"] = (home.path() / "captures").string();
    o.env["GF_PROBE_READY"] = (home.path() / "ready").string();
    o.env["GF_SOURCE_DIR"] = GF_SOURCE_DIR;
    AppProcess app(home.path(), o);
    const std::string item = registered_item();
    ASSERT_FALSE(item.empty()) << app.err();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!fs::exists(home.path() / "ready") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(home.path() / "ready")) << app.err();
    // The ready file contains the path of the recording, which is how the test learns which file
    // to examine.
    const fs::path file = testing::slurp(home.path() / "ready");
    EXPECT_EQ(click(item, 7), "()\n");
    // The file is examined only after the process has ended, so whatever the quit had to finish is
    // done by then.
    EXPECT_EQ(app.wait(kWait), 0) << app.err();
    auto info = run_program({"gst-discoverer-1.0", file.string()}, 60s);
    ASSERT_TRUE(info.ok());
    // That the tool could be run says nothing about the recording; its exit status and the H.264
    // stream in its output do.
    EXPECT_EQ(info->exit_status, 0) << info->out << info->err;
    EXPECT_NE(info->out.find("video #1: H.264"), std::string::npos) << info->out;
}

TEST(TrayOnTheBus, OneNewTitlePerChangeOfText) {
    testing::TempDir home("gf-tray");
    save_settings_for(home.path(), false);  // starts disconnected
    AppProcess app(home.path(), app_options(home.path()));
    const std::string item = registered_item();
    ASSERT_FALSE(item.empty()) << app.err();
    // The starting text has to be in place before the monitor listens, or its signal could be
    // counted as well.
    ASSERT_TRUE(wait_title(item, "Glimmer Frame: Disconnected"));
    EXPECT_NE(layout(item).find("'Look for a phone'"), std::string::npos);

    const fs::path signals = home.path() / "signals";
    const pid_t monitor = ::fork();
    ASSERT_GE(monitor, 0);
    // The child sends its standard output to the file and turns into dbus-monitor. If that fails
    // it leaves through _exit, so it does not go on running the test as a second copy.
    if (monitor == 0) {
        const int fd = ::open(signals.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::execlp("dbus-monitor", "dbus-monitor", "--session",
                 "type='signal',interface='org.kde.StatusNotifierItem',member='NewTitle'", nullptr);
        ::_exit(127);
    }
    // The monitor prints its own NameAcquired first; after that it listens.
    const auto ready_by = std::chrono::steady_clock::now() + kWait;
    // A signal sent before the monitor listens would be lost and the count would come out too low,
    // so the click waits for this.
    while (testing::slurp(signals).find("NameAcquired") == std::string::npos &&
           std::chrono::steady_clock::now() < ready_by)
        std::this_thread::sleep_for(50ms);
    auto new_titles = [&] {
        const std::string text = testing::slurp(signals);
        int n = 0;
        // Each search starts one character after the last hit, so every occurrence is counted
        // once.
        for (auto at = text.find("member=NewTitle"); at != std::string::npos; at = text.find("member=NewTitle", at + 1))
            ++n;
        return n;
    };

    click(item, 4);  // "Look for a phone"
    EXPECT_TRUE(wait_title(item, "Glimmer Frame: Waiting for a phone"));
    std::this_thread::sleep_for(3s);  // three more status rounds with nothing new
    EXPECT_EQ(new_titles(), 1);
    ::kill(monitor, SIGTERM);
    ::waitpid(monitor, nullptr, 0);
    app.signal(SIGTERM);
    app.wait(kWait);
}

// A value from /proc/<pid>/status, in kB ("VmRSS", "VmHWM").
std::uint64_t proc_status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // The colon is part of the match, so a key that begins another key's name is not mixed up with
    // it. stoull skips the blanks and stops before the unit: "VmRSS:   51200 kB" gives 51200.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    // Zero means that the process is gone or the key is not listed.
    return 0;
}

// A call from a desktop side of our own, with arguments gdbus cannot carry.
GVariant* call_menu(const std::string& item, const char* method, GVariant* args, std::string& error_text) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        error_text = error->message;
        g_error_free(error);
        return nullptr;
    }
    // A floating args value is taken over by this call, so callers can pass a fresh g_variant_new.
    // The limit of 120000 ms leaves room for very large requests.
    GVariant* reply = g_dbus_connection_call_sync(bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &error);
    if (!reply) {
        // The message belongs to the error, so it is copied before the error is freed.
        error_text = error->message;
        g_error_free(error);
    }
    g_object_unref(bus);
    // The reply belongs to the caller, who has to unref it. Null means failure, with the reason in
    // error_text.
    return reply;
}

TEST(TrayOnTheBus, LongIdListsAreAnsweredOncePerExistingEntry) {
    testing::TempDir home("gf-tray");
    save_settings_for(home.path(), false);
    AppProcess app(home.path(), app_options(home.path()));
    const std::string item = registered_item();
    ASSERT_FALSE(item.empty()) << app.err();
    auto window = shown_window();
    ASSERT_TRUE(window);

    // One million ids, -1 to 8 over and over: eight of them exist.
    std::vector<gint32> ids(1000000);
    // i = 0 gives -1, i = 1 gives 0, the root, and i = 9 gives 8, so each id comes 100000 times.
    // The existing ones are the root and the seven entries, 0 to 7.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<gint32>(i % 10) - 1;
    GVariant* list = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
    {
        // Writing 5 resets the kernel's peak counter for the process. The inner block closes the
        // stream, so the value is written out before the call is made.
        std::ofstream reset("/proc/" + std::to_string(app.pid()) + "/clear_refs");
        reset << "5";  // the peak starts again from here
    }
    const std::uint64_t before_kb = proc_status_kb(app.pid(), "VmRSS");
    std::string error;
    GVariant* reply = call_menu(item, "GetGroupProperties", g_variant_new("(@ai@as)", list, g_variant_new_strv(nullptr, 0)), error);
    ASSERT_TRUE(reply) << error;
    // Read while the app still runs, since /proc no longer has the value once the process has
    // ended.
    const std::uint64_t peak_kb = proc_status_kb(app.pid(), "VmHWM");
    std::cout << "GetGroupProperties with 1000000 ids: resident " << before_kb / 1024 << " MiB before, peak "
              << peak_kb / 1024 << " MiB\n";
    std::vector<int> answered;
    {
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(ia{sv}))", &iter);
        gint32 id = 0;
        while (g_variant_iter_next(iter, "(i@a{sv})", &id, nullptr)) answered.push_back(id);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
    }
    // One answer per known id, however often it was asked for. Answering each request would give
    // 800000 entries.
    ASSERT_EQ(answered.size(), 8u);
    EXPECT_EQ(answered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The values are in kB, so 100 * 1024 is 100 MiB.
    EXPECT_LT(peak_kb, before_kb + 100 * 1024) << "one call grew the app by more than 100 MiB";

    // Ten thousand clicks on "Hide window" in one call act once; the
    // unknown id is named once.
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (int i = 0; i < 10000; ++i) {
        // Id 3 and the unknown 99 alternate, so repeats have to be recognised even though they do
        // not stand next to each other.
        g_variant_builder_add(&events, "(isvu)", 3, "clicked", g_variant_new_int32(0), 0u);
        g_variant_builder_add(&events, "(isvu)", 99, "clicked", g_variant_new_int32(0), 0u);
    }
    reply = call_menu(item, "EventGroup", g_variant_new("(@a(isvu))", g_variant_builder_end(&events)), error);
    ASSERT_TRUE(reply) << error;
    // The first value of the reply lists the ids that were not found. Getting a child hands out a
    // new reference, which is why each one is released separately.
    GVariant* id_errors = g_variant_get_child_value(reply, 0);
    EXPECT_EQ(g_variant_n_children(id_errors), 1u);
    // The EXPECT above does not stop the test, so the count is checked again before the first
    // child is read.
    if (g_variant_n_children(id_errors) == 1) {
        GVariant* first = g_variant_get_child_value(id_errors, 0);
        EXPECT_EQ(g_variant_get_int32(first), 99);
        g_variant_unref(first);
    }
    g_variant_unref(id_errors);
    g_variant_unref(reply);
    // Ten thousand is an even number: if each click had toggled the window, it would be visible
    // again at the end.
    EXPECT_TRUE(testing::wait_x11_viewable(window->id, false, kWait));

    EXPECT_TRUE(wait_title(item, "Glimmer Frame: Disconnected"));  // still on the bus
    app.signal(SIGTERM);
    app.wait(kWait);
}

// A program of the test's own (the bus, the watcher), ended by its id.
struct Child {
    pid_t pid = -1;
    explicit Child(const std::vector<std::string>& argv) {
        pid = ::fork();
        if (pid == 0) {
            // The program's output goes to /dev/null so that it does not mix with the test's own.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            // execvp finds the end of the arguments by this null pointer. The others point into
            // the strings of argv, which stay alive in the child until the program is replaced.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    void stop() {
        // Makes a second stop harmless. The check also matters after a failed fork: kill with -1
        // would signal every process the test may reach, and 0 its whole process group.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        // Marks the child as ended and reaped, so the destructor does not signal an id that the
        // system may have given to another process.
        pid = -1;
    }
    ~Child() { stop(); }
};

// The question goes to the bus itself and not to the watcher, so it has an answer while no watcher
// runs. A failed call also reads as absent.
bool watcher_present() {
    return gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"}) == "(true,)\n";
}

// A session bus of the test's own, so the watchers it stops are its own.
struct OwnBus {
    // Declared first and so destroyed last: the old address is restored before the daemon is
    // stopped.
    Child daemon;
    // Programs started later inherit this address, so an OwnBus has to exist before the watcher,
    // the app and the gdbus calls that should use it.
    testing::ScopedEnv address;
    // With --nofork the started process stays the daemon itself, so the id held by Child is the
    // one to signal.
    explicit OwnBus(const fs::path& socket)
        : daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()}),
          address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string()) {}
    bool ready() {
        // The daemon needs a moment to open its socket. A successful reply begins with (' and a
        // failed call does not, so the prefix tells them apart.
        return testing::wait_until([&] { return gdbus({"call", "--session", "--dest", "org.freedesktop.DBus",
                                                      "--object-path", "/org/freedesktop/DBus", "--method",
                                                      "org.freedesktop.DBus.GetId"})
                                                    .rfind("('", 0) == 0; },
                                   60000ms);
    }
};

TEST(TrayOnTheBus, TheIconComesBackWhenTheTrayHostRestarts) {
    testing::TempDir home("gf-tray");
    OwnBus bus(home.path() / "bus");
    ASSERT_TRUE(bus.ready());
    auto watcher = std::make_unique<Child>(std::vector<std::string>{"status-notifier-watcher"});
    ASSERT_TRUE(testing::wait_until(watcher_present, 60000ms));

    save_settings_for(home.path(), false);
    AppProcess app(home.path(), app_options(home.path()));
    const std::string item = registered_item();
    ASSERT_FALSE(item.empty()) << app.err();
    auto window = shown_window();
    ASSERT_TRUE(window);

    // The host restarts: the new watcher lists the same item again, and
    // closing the window hides it to the tray as before.
    watcher->stop();
    // The old name has to be gone first, or the lookup below could still be answered by the old
    // watcher.
    ASSERT_TRUE(testing::wait_until([] { return !watcher_present(); }, 60000ms));
    watcher = std::make_unique<Child>(std::vector<std::string>{"status-notifier-watcher"});
    // The same bus name shows that the running app registered again, and not that another item
    // took its place.
    EXPECT_EQ(registered_item(), item);
    ASSERT_TRUE(testing::send_x11_close(window->id));
    EXPECT_TRUE(testing::wait_x11_viewable(window->id, false, kWait));
    EXPECT_TRUE(app.running());
    click(item, 3);
    ASSERT_TRUE(testing::wait_x11_viewable(window->id, true, kWait));

    // No host at all: closing the window ends the program, as without a tray.
    // The restart above logged the host's leaving once already: wait for this one.
    const fs::path log = testing::app_state_dir(home.path()) / "glimmerframe" / "glimmerframe.log";
    auto leavings = [&] {
        const std::string text = testing::slurp(log);
        std::size_t n = 0;
        for (auto at = text.find("the tray host went away"); at != std::string::npos;
             at = text.find("the tray host went away", at + 1))
            ++n;
        return n;
    };
    // Counted before the watcher is stopped, so the new log line cannot slip into the starting
    // value.
    const std::size_t before = leavings();
    watcher->stop();
    ASSERT_TRUE(testing::wait_until([&] { return leavings() > before; }, 60000ms)) << testing::slurp(log);
    ASSERT_TRUE(testing::send_x11_close(window->id));
    EXPECT_EQ(app.wait(kWait), 0) << app.err();
}

// The host leaves for good while the window is hidden in it: nothing else
// could bring the window back, so it is shown.
TEST(TrayOnTheBus, AWindowHiddenInTheTrayIsShownWhenTheHostGoesAway) {
    testing::TempDir home("gf-tray");
    OwnBus bus(home.path() / "bus");
    ASSERT_TRUE(bus.ready());
    auto watcher = std::make_unique<Child>(std::vector<std::string>{"status-notifier-watcher"});
    ASSERT_TRUE(testing::wait_until(watcher_present, 60000ms));

    save_settings_for(home.path(), false);
    AppProcess app(home.path(), app_options(home.path()));
    const std::string item = registered_item();
    ASSERT_FALSE(item.empty()) << app.err();
    auto window = shown_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(testing::send_x11_close(window->id));
    // The window has to be hidden before the host leaves; otherwise its being visible later would
    // prove nothing.
    ASSERT_TRUE(testing::wait_x11_viewable(window->id, false, kWait));

    watcher->stop();
    EXPECT_TRUE(testing::wait_x11_viewable(window->id, true, kWait)) << "the hidden window stayed hidden";
    // Without a host, closing it now ends the program.
    ASSERT_TRUE(testing::send_x11_close(window->id));
    EXPECT_EQ(app.wait(kWait), 0) << app.err();
}

// Started with --minimized, the window would hide at its tenth frame; a host
// that leaves before then leaves nothing to bring it back, so it stays shown.
TEST(TrayOnTheBus, AMinimizedStartStaysShownWhenTheHostLeavesFirst) {
    testing::TempDir home("gf-tray");
    OwnBus bus(home.path() / "bus");
    ASSERT_TRUE(bus.ready());
    auto watcher = std::make_unique<Child>(std::vector<std::string>{"status-notifier-watcher"});
    ASSERT_TRUE(testing::wait_until(watcher_present, 60000ms));
    // The app runs inside the test process here, so its folders are set through the process's own
    // environment and not through AppProcessOptions.
    testing::PrivateHome env(home.path());
    save_settings_for(home.path(), false);

    auto* atlas = new ImFontAtlas();
    ASSERT_TRUE(install_fonts(*atlas).ok());
    HeadlessRunner runner(atlas);
    AppStartOptions options;
    options.args = {"glimmerframe-app", "--minimized"};
    options.start_tray = start_tray;
    auto app = App::create(runner.context(), options);
    ASSERT_TRUE(app->tray_handle);
    // Confirms that --minimized was understood. Without it the window would stay visible anyway
    // and the test would pass for the wrong reason.
    ASSERT_TRUE(app->start_hidden);
    runner.frame(*app);

    watcher->stop();
    // This wait draws no frames, so the app is still at its first one when the host is found to be
    // gone.
    ASSERT_TRUE(testing::wait_until([&] { return !app->tray_handle->host_present(); }, 60000ms));
    // Frames 2 to 12 carry the app past the tenth, where a minimized start would hide the window.
    for (int frame = 2; frame <= 12; ++frame) runner.frame(*app);
    EXPECT_TRUE(app->window_handle.visible->load()) << "hidden with no tray icon to show it again";
    // The visibility flag is one half; no command to hide the window may be waiting for the runner
    // either.
    for (auto command : runner.context()->take_commands()) EXPECT_NE(command, WindowCommand::Hide);
    app.reset();
}

// A tray host of the test's own: it holds the watcher's name while asked to
// and keeps every registration call until the test answers it (or answers
// "yes" at once).
class StandInWatcher {
public:
    explicit StandInWatcher(bool answer_at_once) : answer_at_once_(answer_at_once) {
        // GDBus delivers an object's calls in the context that was the thread's default when the
        // object was registered. Pushing the private context first sends them to thread_ and not
        // to the test's thread.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        // g_bus_get_sync would hand out one connection shared by the whole process. A connection
        // of its own gives each watcher a separate identity on the bus, so several can take turns
        // with the name.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (connection_) {
            // The test stops its bus on purpose; with exit-on-close set, that would end the whole
            // test program.
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
            static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
                "<arg name='service' type='s' direction='in'/></method></interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            // The object keeps a plain pointer to this watcher, so the destructor has to
            // unregister it.
            object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                                        &vtable, this, nullptr, nullptr);
        }
        if (error) g_error_free(error);
        g_main_context_pop_thread_default(context_);
        // Started last, when the connection and the object are in place. Calls that came in
        // earlier wait in the context until the loop runs.
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~StandInWatcher() {
        {
            // The loop thread is still running here and may be adding a call.
            std::lock_guard lock(mutex_);
            for (auto* call : held_)
                if (call) g_object_unref(call);
        }
        if (connection_) {
            if (object_) g_dbus_connection_unregister_object(connection_, object_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        }
        g_main_loop_quit(loop_);
        // The thread uses the loop and the context until it ends, so both are released only after
        // the join.
        thread_.join();
        if (connection_) g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    StandInWatcher(const StandInWatcher&) = delete;
    StandInWatcher& operator=(const StandInWatcher&) = delete;

    // True only if this connection owns the name at once. While another host has it the request
    // fails instead of waiting in line, so hosts must hand over explicitly.
    bool own() { return name_call("RequestName", g_variant_new("(su)", kName, 4u /* do not queue */)); }
    bool disown() { return name_call("ReleaseName", g_variant_new("(s)", kName)); }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        // Answered calls keep their place as null, so this counts every call so far and the
        // indexes given to answer stay valid.
        return held_.size();
    }
    void answer_at_once(bool on) {
        std::lock_guard lock(mutex_);
        // Applies to calls that arrive from now on; those already held still wait for answer.
        answer_at_once_ = on;
    }
    // Answers the i-th call, which was held.
    void answer(std::size_t i, bool yes) {
        GDBusMethodInvocation* call = nullptr;
        {
            std::lock_guard lock(mutex_);
            ASSERT_LT(i, held_.size());
            // Leaves null in the slot, so answering the same call twice fails at the assertion
            // below. The reply itself is sent outside the lock.
            std::swap(call, held_[i]);
        }
        ASSERT_NE(call, nullptr);
        if (yes)
            g_dbus_method_invocation_return_value(call, nullptr);
        else
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "not now");
        // Sending the reply used up the reference that came with the call; this releases the
        // additional one taken in on_call.
        g_object_unref(call);
    }

private:
    static constexpr const char* kName = "org.kde.StatusNotifierWatcher";

    // Runs on thread_, while the tests read held_ from their own thread, hence the lock.
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* watcher = static_cast<StandInWatcher*>(self);
        std::lock_guard lock(watcher->mutex_);
        if (watcher->answer_at_once_) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // A call that was answered at once is recorded as well, or calls() would miss it.
            watcher->held_.push_back(nullptr);
        } else {
            // The additional reference keeps the call alive after this function returns, until the
            // test decides on the answer.
            watcher->held_.push_back(static_cast<GDBusMethodInvocation*>(g_object_ref(invocation)));
        }
    }

    bool name_call(const char* method, GVariant* args) {
        if (!connection_) return false;
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, args, G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return false;
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        // RequestName and ReleaseName both report success as 1, so one comparison serves the two
        // of them.
        return answer == 1;
    }

    // Has to stand before loop_, because members are initialised in this order and the loop is
    // built on the context.
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* connection_ = nullptr;
    unsigned object_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    bool answer_at_once_;                        // under mutex_
    std::vector<GDBusMethodInvocation*> held_;   // under mutex_; answered ones are null
};

// Hosts that come and go while registrations are under way: an answer from a
// host that has left changes nothing, and a failed registration is retried
// once per failure at the present host, never by a retry left over from an
// earlier one.
TEST(TrayOnTheBus, OnlyThePresentHostsAnswersCountAndOneRetryRuns) {
    testing::TempDir home("gf-tray");
    OwnBus bus(home.path() / "bus");
    ASSERT_TRUE(bus.ready());
    StandInWatcher first(true);
    // The name is taken before the service starts, so the service finds a host present from the
    // beginning.
    ASSERT_TRUE(first.own());
    Tray tray;
    tray.window_handle.visible = std::make_shared<std::atomic<bool>>(true);
    auto service = std::make_shared<TrayService>(std::move(tray));
    ASSERT_TRUE(service->start().ok());
    // The thread holds its own share of the service, so the service outlives run().
    std::thread tray_thread([service] { service->run(); });
    EXPECT_TRUE(service->host_present());

    // A host that answers "yes" only after it has gone.
    first.disown();
    StandInWatcher second(false);
    ASSERT_TRUE(second.own());
    ASSERT_TRUE(testing::wait_until([&] { return second.calls() == 1; }, 20000ms));
    // The host leaves while its registration call is still open, so the "yes" that follows comes
    // from a host that no longer owns the name.
    ASSERT_TRUE(second.disown());
    second.answer(0, true);
    // A third host's call comes after that answer has been handled.
    StandInWatcher third(false);
    ASSERT_TRUE(third.own());
    ASSERT_TRUE(testing::wait_until([&] { return third.calls() == 1; }, 20000ms));
    EXPECT_FALSE(service->host_present()) << "a host that left was taken as present";

    // Two restarts in quick succession; both registrations are refused.
    ASSERT_TRUE(third.disown());
    StandInWatcher fourth(false);
    ASSERT_TRUE(fourth.own());
    ASSERT_TRUE(testing::wait_until([&] { return fourth.calls() == 1; }, 20000ms));
    // Set before the refusals, so that the retry is accepted at once. The call already held at
    // index 0 is not affected.
    fourth.answer_at_once(true);
    // A refusal from the host that has left. It must not lead to a retry at the fourth host; only
    // the next refusal may.
    third.answer(0, false);
    fourth.answer(0, false);
    ASSERT_TRUE(testing::wait_until([&] { return service->host_present(); }, 20000ms));
    std::this_thread::sleep_for(1500ms);  // several retry periods
    // Call 0 was refused and the retry was accepted. A leftover retry from the third host's
    // refusal would make it three.
    EXPECT_EQ(fourth.calls(), 2u) << "one call, then one retry";

    bus.daemon.stop();  // the tray thread ends with its connection
    tray_thread.join();
}

TEST(TrayOnTheBus, WithoutASessionBusTheAppRunsAndClosingEndsIt) {
    testing::TempDir home("gf-tray");
    save_settings_for(home.path(), true);
    auto options = app_options(home.path());
    // Nothing listens on this path, so connecting to the bus fails although an address is set.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.path() / "no-bus").string();
    AppProcess app(home.path(), options);
    auto window = shown_window();
    ASSERT_TRUE(window) << app.err();
    const fs::path log = testing::app_state_dir(home.path()) / "glimmerframe" / "glimmerframe.log";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (testing::slurp(log).find("no tray icon: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(testing::slurp(log).find("no tray icon: "), std::string::npos);
    // The missing tray is logged and is not a reason to exit; the program ends only when its
    // window is closed.
    EXPECT_TRUE(app.running());
    ASSERT_TRUE(testing::send_x11_close(window->id));
    EXPECT_EQ(app.wait(kWait), 0);
}

}  // namespace
}  // namespace glimmerframe
