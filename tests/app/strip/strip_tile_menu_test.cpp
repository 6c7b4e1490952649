// The capture tile menu's programs: logging stand-ins on PATH for xdg-open,
// dbus-send and gio record their argument vectors and open descriptors;
// the real `gio trash` moves a file to a private Trash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <GLFW/glfw3.h>
#include <gst/gst.h>

#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/panels/preview_panel.h"
#include "app/strip/file_programs.h"
#include "app/strip/tile_menu.h"
#include "engine/engine_state.h"
#include "helpers/engine_status_builder.h"
#include "helpers/log_capture.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TileMenu, FileUrisEscapeEverythingButTheUnreservedBytes) {
    struct Case {
        const char* path;
        const char* uri;
    } cases[] = {
        {"/home/u/Videos/Glimmer Frame/Glimmer Frame 2024-05-01 10.00.00.mp4",
         "file:///home/u/Videos/Glimmer%20Frame/Glimmer%20Frame%202024-05-01%2010.00.00.mp4"},
        {"/tmp/caf\xc3\xa9~_-.+x", "file:///tmp/caf%C3%A9~_-.%2Bx"},
        {"/tmp/bad\xff", "file:///tmp/bad%EF%BF%BD"},  // invalid bytes become U+FFFD
        {"/a%b#c?d", "file:///a%25b%23c%3Fd"},
    };
    // The slash stays as it is, because it separates the path's parts. The lone byte 0xFF is not
    // valid UTF-8, so it is replaced by U+FFFD, whose own three bytes are then escaped.
    for (const auto& c : cases) EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
}

// Stand-ins that log "name\0arg\0...\n" and their descriptors' targets, print
// $<NAME>_SAYS on standard error and exit with the status in $<NAME>_EXIT
// (default 0).
struct StandIns : ::testing::Test {
    // Declared first because the paths below are built from it in order of declaration. It is also
    // destroyed after them.
    testing::TempDir dir{"gf-strip-menu"};
    fs::path bin = dir.path() / "bin";
    fs::path log = dir.path() / "programs.log";
    fs::path sentinel = dir.path() / "sentinel-descriptor";
    std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    fs::path old_cwd = fs::current_path();
    // Opened without O_CLOEXEC, so a program started without closing its descriptors would inherit
    // it, and its path would show up in the log.
    int sentinel_fd = -1;

    StandIns() {
        fs::create_directories(bin);
        for (const char* name : {"xdg-open", "dbus-send", "gio"}) {
            std::string var = name;
            // A shell variable cannot contain a dash, so dbus-send is steered by DBUS_SEND_EXIT
            // and DBUS_SEND_SAYS.
            for (auto& c : var) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
            const fs::path p = bin / name;
            // Each run appends one line with the name and arguments separated by bars, then one
            // "fd" line for each open descriptor. Streaming a path writes it in double quotes,
            // which the shell takes as quoting.
            std::ofstream(p) << "#!/bin/sh\n"
                                "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '|%s' \"$a\"; done;"
                                " printf '\\n'; for f in /proc/$$/fd/*; do echo \"fd $(readlink \"$f\")\"; done; } >> "
                             << log << "\nprintf '%s' \"${" << var << "_SAYS}\" >&2\nexit ${" << var
                             << "_EXIT:-0}\n";
            // Without the execute bit the search on PATH would pass over the script.
            fs::permissions(p, fs::perms::owner_all);
        }
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        // Inherited by nothing we start: the children close everything from 3 up.
        sentinel_fd = ::open(sentinel.c_str(), O_CREAT | O_WRONLY, 0600);
    }
    // PATH, the exit settings and the working directory belong to the whole process and would
    // otherwise carry over into the next test.
    ~StandIns() override {
        ::close(sentinel_fd);
        ::setenv("PATH", old_path.c_str(), 1);
        ::unsetenv("DBUS_SEND_EXIT");
        ::unsetenv("GIO_EXIT");
        ::unsetenv("GIO_SAYS");
        // Runs before the members are destroyed, so the process has left the temporary directory
        // by the time that goes.
        fs::current_path(old_cwd);
    }
    // The logged calls, "name|arg|arg"; a line still being written is left out.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(testing::slurp(log));
        for (std::string line; std::getline(in, line);)
            if (!in.eof() && line.rfind("fd ", 0) != 0) out.push_back(line);
        return out;
    }
    // For programs that are started without being waited for. More calls than n also satisfy it,
    // so tests that need an exact count check that separately.
    bool wait_calls(std::size_t n) const {
        return testing::wait_until([&] { return calls().size() >= n; }, 20s);
    }
};

TEST_F(StandIns, ShowInFolderAsksTheFileManagerAndFallsBackToTheFolder) {
    fs::current_path(dir.path());
    // A folder named "-x" would read as an option if the relative path were handed on unchanged.
    const fs::path relative = fs::path("-x") / "Glimmer Frame 1.mp4";
    const std::string absolute = (dir.path() / "-x" / "Glimmer Frame 1.mp4").string();
    const std::string uri = file_uri(absolute);

    show_in_folder(relative);  // the file manager answers
    // Checked without waiting, which relies on show_in_folder returning after dbus-send has ended:
    // its exit status decides whether the fallback is needed.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], "dbus-send|--session|--print-reply|--reply-timeout=3000|"
                          "--dest=org.freedesktop.FileManager1|--type=method_call|/org/freedesktop/FileManager1|"
                          "org.freedesktop.FileManager1.ShowItems|array:string:" + uri + "|string:");

    ::setenv("DBUS_SEND_EXIT", "1", 1);  // no file manager
    show_in_folder(relative);
    // The three calls are the ShowItems call that worked, the one that failed, and the xdg-open
    // that followed it. A fourth would mean that the first also fell back.
    ASSERT_TRUE(wait_calls(3));
    // The fallback opens the folder, not the file, which xdg-open would start in a player.
    EXPECT_EQ(calls()[2], "xdg-open|" + (dir.path() / "-x").string());
    EXPECT_EQ(calls().size(), 3u) << "xdg-open ran after a successful ShowItems call";

    const std::string fds = testing::slurp(log);
    EXPECT_EQ(fds.find(sentinel.string()), std::string::npos) << "a descriptor above 2 reached a program:\n" << fds;
}

TEST_F(StandIns, OpenAndDeleteGetAbsolutePathsAndAFailedTrashKeepsTheFile) {
    fs::current_path(dir.path());
    fs::create_directories("-x");
    testing::spit("-x/Glimmer Frame 2.jpg", "jpeg");
    const fs::path relative = "-x/Glimmer Frame 2.jpg";
    const std::string absolute = (dir.path() / "-x" / "Glimmer Frame 2.jpg").string();

    open_with_xdg_open(relative);
    ASSERT_TRUE(wait_calls(1));
    EXPECT_EQ(calls()[0], "xdg-open|" + absolute);

    StripState strip;
    // Set to a value first, so that finding it empty afterwards shows that delete_capture cleared
    // it, after a failure as well as after a success.
    strip.last_rescan = StripClock::now();
    ::setenv("GIO_EXIT", "2", 1);
    delete_capture(relative, strip, "Glimmer Frame 2.jpg");
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1], "gio|trash|" + absolute);
    EXPECT_TRUE(fs::exists(absolute)) << "a failed trash must not delete for good";
    ASSERT_TRUE(strip.status);
    EXPECT_EQ(strip.status->text, "Couldn't move Glimmer Frame 2.jpg to the Trash.");
    EXPECT_TRUE(strip.status->is_error);
    EXPECT_FALSE(strip.last_rescan);

    ::unsetenv("GIO_EXIT");
    strip.last_rescan = StripClock::now();
    // This gio moves nothing, so the success message rests on its exit status of 0 and not on the
    // file being gone.
    delete_capture(relative, strip, "Glimmer Frame 2.jpg");
    EXPECT_EQ(strip.status->text, "Moved Glimmer Frame 2.jpg to the Trash.");
    EXPECT_FALSE(strip.status->is_error);
    EXPECT_FALSE(strip.last_rescan);

    const std::string fds = testing::slurp(log);
    EXPECT_EQ(fds.find(sentinel.string()), std::string::npos) << fds;
}

// The whole strip as the window lays it out (top bar 56, status bar 34, side
// panel 360, the central panel's margin 16), with a phone streaming, and the
// programs replaced by the stand-ins.
// gio names the file twice in its reason; under a long folder that is
// several hundred characters, all of which belong in the log.
TEST_F(StandIns, AFailedTrashLogsGiosWholeReason) {
    // With a folder name of 200 characters, the reason below, which holds the path twice, is well
    // over 400 long. A short fixed buffer anywhere on the way would cut it.
    const fs::path folder = dir.path() / std::string(200, 'd');
    fs::create_directories(folder);
    const fs::path file = folder / "Glimmer Frame 2.jpg";
    testing::spit(file, "jpeg");
    const std::string reason = "gio: " + file_uri(file) + ": Unable to find or create trash directory for " +
                               file.string();
    ::setenv("GIO_EXIT", "1", 1);
    ::setenv("GIO_SAYS", (reason + "\n").c_str(), 1);
    // The logged line without its line end.
    auto logged = [](const testing::LogCapture& log) {
        EXPECT_EQ(log.count("to the Trash"), 1u);
        const std::string line = log.lines().empty() ? "" : log.lines().back();
        // For an empty line find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
        // an empty string.
        return line.substr(0, line.find_last_not_of('\n') + 1);
    };
    StripState strip;
    testing::LogCapture log;
    delete_capture(file, strip, "Glimmer Frame 2.jpg");
    const std::string expected = "could not move " + file.string() + " to the Trash: " + reason;
    // Comparing the end leaves whatever the logger puts in front of the message free to change.
    EXPECT_TRUE(logged(log).ends_with(expected)) << logged(log);

    // Without a word from gio, the line says how it ended.
    ::unsetenv("GIO_SAYS");
    ::setenv("GIO_EXIT", "3", 1);
    testing::LogCapture quiet;
    delete_capture(file, strip, "Glimmer Frame 2.jpg");
    EXPECT_TRUE(logged(quiet).ends_with("to the Trash: gio exited with status 3")) << logged(quiet);
}

// Inheriting from StandIns puts the temporary directory and the changed PATH in place before the
// app is built, and takes them down after it is gone.
struct StripMenusUi : StandIns {
    App app;
    EngineStatus status;
    fs::path captures = dir.path() / "captures";

    StripMenusUi() {
        gst_init(nullptr, nullptr);
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
        fs::create_directories(captures);
        // Settings saved by the app land in the temporary config folder, since XDG_CONFIG_HOME was
        // set above. saved_name reads them back from there, and the user's own settings are not
        // touched.
        Settings settings;
        settings.captures_dir = captures.string();
        app.engine_handle = assemble_engine_handle(settings, std::string("no microphone"), std::string("none"));
        refresh(true);
    }
    ~StripMenusUi() override { ::unsetenv("XDG_CONFIG_HOME"); }

    // The panel draws from status, which does not follow the engine by itself. After a change to
    // the settings, a test calls this and then draws a frame.
    void refresh(bool phone) {
        status = testing::status_from_settings(app.engine_handle, phone);
    }
    void show_window(testing::UiHarness& ui) {
        install_app_style(ImGui::GetStyle());
        // The drawing function keeps a pointer to the fixture and reads app and status anew in
        // each frame, so a test changes them directly and sees the effect in the next one.
        ui.show([this] {
            const ImVec2 d = ImGui::GetIO().DisplaySize;
            ImGui::SetNextWindowPos(ImVec2(0, 56));
            // In a display of 1280 x 800 this leaves 920 x 710 for the central window.
            ImGui::SetNextWindowSize(ImVec2(d.x - 360, d.y - 56 - 34));
            // Begin takes up the padding, and popping it right after keeps it away from windows
            // and popups opened inside the panel.
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
            ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                                   ImGuiWindowFlags_NoSavedSettings);
            ImGui::PopStyleVar();
            preview_panel(app, status);
            ImGui::End();
        });
    }
    fs::path capture(const char* name) {
        const fs::path p = captures / name;
        // The content is no real picture, which is enough here: the menus work on the path.
        testing::spit(p, "jpeg");
        return p;
    }
    // Reads the file on disk, so it proves that a change was saved and not just made in memory. A
    // slot past the end and a deleted scene both give nothing.
    std::optional<std::string> saved_name(std::size_t slot) const {
        const Settings s = load_settings_from(dir.path() / "config" / "glimmerframe");
        if (slot >= s.scenes.size() || !s.scenes[slot]) return std::nullopt;
        return s.scenes[slot]->name;
    }
};

bool inside(const Rect& r, ImVec2 display) {
    return r.min.x >= 0 && r.min.y >= 0 && r.max.x <= display.x && r.max.y <= display.y;
}

TEST_F(StripMenusUi, TheMenuDeletesTheFileItWasOpenedForWhateverItsPlaceInTheList) {
    testing::UiHarness ui{ImVec2(1280, 800)};
    show_window(ui);
    // The names are numbered so that n is the newest, and the list shows newer captures first.
    const fs::path a = capture("Glimmer Frame 3.jpg"), b = capture("Glimmer Frame 2.jpg"),
                   c = capture("Glimmer Frame 1.jpg"), n = capture("Glimmer Frame 4.jpg");
    auto entry = [](const fs::path& p) { return CaptureEntry{p, {}, CaptureKind::Snapshot}; };
    app.strip_state.captures = {entry(a), entry(b), entry(c)};
    ui.frame();
    // The menu belongs to the second tile. After n is put in front, that place holds Glimmer Frame
    // 3.jpg, so a menu that remembered a place instead of a path would trash the wrong file.
    ui.right_click("Open Glimmer Frame 2.jpg");
    ASSERT_NE(ui.probe().find("Delete"), nullptr);
    // A new capture is listed first while the menu is open.
    app.strip_state.captures = {entry(n), entry(a), entry(b), entry(c)};
    ui.frame();
    ui.click("Delete");
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], "gio|trash|" + b.string());

    // The file leaves the list while its menu is open: the menu closes and
    // does not come back with the file.
    ui.right_click("Open Glimmer Frame 1.jpg");
    ASSERT_NE(ui.probe().find("Delete"), nullptr);
    // Both b and c leave the list here, and c is the file whose menu is open.
    app.strip_state.captures = {entry(n), entry(a)};
    ui.frame();
    EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
    EXPECT_EQ(ui.probe().find("Delete"), nullptr);
    app.strip_state.captures = {entry(n), entry(a), entry(c)};
    ui.frame();
    // A second frame also catches a menu that would reopen one frame late.
    ui.frame();
    EXPECT_EQ(ui.probe().find("Delete"), nullptr);
    // Still the one call from the first deletion: closing the menu by itself started nothing.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(StripMenusUi, BothTileMenusStayInsideTheWindowAndEveryEntryWorks) {
    const fs::path shot = capture("Glimmer Frame 1.jpg");
    app.strip_state.captures = {CaptureEntry{shot, {}, CaptureKind::Snapshot}};
    for (const ImVec2 display : {ImVec2(1280, 800), ImVec2(1600, 1000)}) {
        SCOPED_TRACE(display.x);
        testing::UiHarness ui{display};
        show_window(ui);
        ui.frame();
        struct CaptureCase {
            const char* entry;
            // Compared as a prefix. For the folder entry the program's name is enough, as its
            // arguments are checked in a test of their own.
            std::string call;
        } capture_cases[] = {
            {"Open", "xdg-open|" + shot.string()},
            {"Show in folder", "dbus-send|"},
            {"Delete", "gio|trash|" + shot.string()},
        };
        for (const auto& c : capture_cases) {
            SCOPED_TRACE(c.entry);
            // The log grows through all cases, so the new call is found at the index equal to the
            // earlier count.
            const std::size_t before = calls().size();
            ui.right_click("Open Glimmer Frame 1.jpg");
            for (const char* e : {"Open", "Show in folder", "Delete"})
                EXPECT_TRUE(inside(ui.widget(e).rect, display)) << e;
            ui.click(c.entry);
            // Opening does not wait for xdg-open, so its line may arrive after the click. Show in
            // folder adds a single call, since dbus-send succeeds here.
            ASSERT_TRUE(wait_calls(before + 1));
            EXPECT_EQ(calls()[before].rfind(c.call, 0), 0u) << calls()[before];
            // The probe still holds the frame in which the entry was clicked; one more shows the
            // strip without the menu.
            ui.frame();
            EXPECT_EQ(ui.probe().find("Show in folder"), nullptr) << "the menu closed";
        }

        // The scene menu of the second tile: every entry inside, each working.
        app.engine_handle.state->with([](EngineState& s) { s.settings.scenes = default_scenes(); });
        refresh(true);
        ui.frame();
        ui.right_click("Scene Streaming");
        for (const char* e : {"Update with current settings", "Rename", "Delete"})
            EXPECT_TRUE(inside(ui.widget(e).rect, display)) << e;
        ui.click("Update with current settings");
        // Updating a scene also marks it as applied. Its tile is then labelled "Scene Streaming
        // applied", the name the later lookups need.
        EXPECT_EQ(app.strip_state.applied_scene, 1u);
        EXPECT_EQ(saved_name(1), "Streaming");
        refresh(true);
        ui.frame();
        ui.right_click("Scene Streaming applied");
        ASSERT_NE(ui.probe().find("Rename"), nullptr);
        EXPECT_TRUE(inside(ui.widget("Rename").rect, display));
        ui.click("Rename");
        ASSERT_TRUE(app.strip_state.rename);
        // Choosing Rename just starts an edit, held as the slot and the text so far. The reset
        // below drops it, so that the ordinary tile is back for the next menu.
        EXPECT_EQ(*app.strip_state.rename, std::make_pair(std::size_t{1}, std::string("Streaming")));
        app.strip_state.rename.reset();
        ui.frame();
        ui.right_click("Scene Streaming applied");
        ASSERT_NE(ui.probe().find("Delete"), nullptr);
        EXPECT_TRUE(inside(ui.widget("Delete").rect, display));
        ui.click("Delete");
        EXPECT_FALSE(saved_name(1));
        // The deleted scene was the applied one, so the mark has to go with it and not point at an
        // empty slot.
        EXPECT_FALSE(app.strip_state.applied_scene);
        refresh(true);
        ui.frame();
    }
}

TEST_F(StripMenusUi, ShiftF10OpensTheFocusedTilesMenu) {
    testing::UiHarness ui{ImVec2(1280, 800)};
    show_window(ui);
    const fs::path shot = capture("Glimmer Frame 1.jpg");
    app.strip_state.captures = {CaptureEntry{shot, {}, CaptureKind::Snapshot}};
    ui.frame();
    ui.click("Open Glimmer Frame 1.jpg");  // takes the keyboard focus (and opens the file)
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[GLFW_KEY_F10] = true;  // F10 alone does nothing
    ui.frame();
    // The key goes up for a frame in between, so that the next one counts as a new press and not
    // as the same key held down.
    io.KeysDown[GLFW_KEY_F10] = false;
    ui.frame();
    EXPECT_EQ(ui.probe().find("Delete"), nullptr);
    io.KeyShift = true;
    io.KeysDown[GLFW_KEY_F10] = true;
    ui.frame();
    io.KeysDown[GLFW_KEY_F10] = false;
    io.KeyShift = false;
    // Draws once more with the keys released, so the menu must stay open without them.
    ui.frame();
    EXPECT_NE(ui.probe().find("Delete"), nullptr);
    EXPECT_NE(ui.probe().find("Show in folder"), nullptr);
}

TEST_F(StandIns, XdgOpenGetsOurStandardStreamsSoItsComplaintsReachOurLog) {
    // The script writes to a .tmp name and then renames it, so once this file exists its content
    // is complete.
    const fs::path seen = dir.path() / "xdg-open-streams";
    // Read before any redirection: the shell redirects its own descriptors for a command.
    testing::spit(bin / "xdg-open", "#!/bin/sh\nstreams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                    "printf '%s\\n' \"$streams\" > '" + seen.string() + ".tmp'\nmv '" + seen.string() +
                                        ".tmp' '" + seen.string() +
                                        "'\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
    const fs::path in = dir.path() / "our-input", out = dir.path() / "our-output", err = dir.path() / "our-errors";
    testing::spit(in, "");
    int ours[3];
    // Keeps the test's own streams so that they can be put back after the call.
    for (int fd = 0; fd < 3; ++fd) ours[fd] = ::dup(fd);
    const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // The close-on-exec flag is not copied by dup2. Descriptors 0 to 2 therefore reach the
    // program, while these three originals do not.
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    open_with_xdg_open(dir.path());
    // Restored right after the start and before any check, or gtest's messages would end up in
    // our-output. The program keeps the streams it was started with.
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(ours[fd], fd);
        ::close(ours[fd]);
    }
    for (int fd : {in_fd, out_fd, err_fd}) ::close(fd);

    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(seen); }, 20s));
    // The files must appear in the order input, output, errors, one for each of the descriptors 0,
    // 1 and 2.
    EXPECT_EQ(testing::slurp(seen), in.string() + "\n" + out.string() + "\n" + err.string() + "\n");
    // The script complains after its rename, so seen can exist before this text does, and it needs
    // a wait of its own.
    EXPECT_TRUE(testing::wait_until(
        [&] { return testing::slurp(err) == "xdg-open: no method available for opening\n"; }, 20s))
        << testing::slurp(err);
}

// Uses no StandIns fixture, so PATH is unchanged and the installed gio runs.
TEST(TileMenuTrash, TheRealGioMovesTheFileToTheTrash) {
    testing::TempDir dir("gf-strip-trash");
    const fs::path home = dir.path() / "home";
    // The file lies under the temporary home and thus on the same file system as the Trash there,
    // which is when gio uses the home Trash.
    const fs::path folder = home / "Videos" / "Glimmer Frame";
    fs::create_directories(folder);
    const fs::path file = folder / "Glimmer Frame 2024-05-01 10.00.00.mp4";
    testing::spit(file, "movie");
    const std::string old_home = ::getenv("HOME") ? ::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    // The environment is put back right after the deletion, before the first ASSERT can leave the
    // test.
    StripState strip;
    delete_capture(file, strip, file.filename().string());
    ::setenv("HOME", old_home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(strip.status);
    EXPECT_EQ(strip.status->text, "Moved Glimmer Frame 2024-05-01 10.00.00.mp4 to the Trash.");
    EXPECT_FALSE(fs::exists(file));
    // Reading the content back from the Trash shows that the file was moved and not just removed.
    EXPECT_EQ(testing::slurp(home / ".local/share/Trash/files" / file.filename()), "movie");
}

}  // namespace
}  // namespace glimmerframe
