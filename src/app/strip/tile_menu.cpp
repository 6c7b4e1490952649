/*
 * Draws the rows of a capture's popup menu and carries out the picked one by running desktop
 * programs. capture_tile_menu is drawn anew each frame while the popup is open; a row that reports
 * a click runs its action, then closes the popup. Opening goes straight to xdg-open, while
 * show_in_folder and delete_capture build an argument list, run it through run_program and judge
 * it by its exit status. Deleting also writes its outcome to the shared StripState.
 */
#include "app/strip/tile_menu.h"

#include <imgui.h>

#include "app/strip/file_programs.h"
#include "app/strip/strip_widgets.h"
#include "app/theme.h"
#include "base/logging.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/qr_pairing.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStripLogTarget = "glimmerframe_app::strip";
constexpr auto kProgramWait = std::chrono::seconds(10);
// The least width of the rows; a wider popup stretches them further.
constexpr float kMenuWidth = 200.0f;
// A path runs to 4,096 bytes; a reason may hold it twice.
constexpr std::size_t kLoggedPathChars = 4096;
// Room for the path twice and as much again for gio's own words.
constexpr std::size_t kLoggedReasonChars = 3 * 4096;

// A program that could not be run and one that ended with a non-zero status both count as
// failures.
bool ran_cleanly(const Result<ProgramOutput>& run) { return run.ok() && run->exit_status == 0; }

}  // namespace

std::string file_uri(const fs::path& path) {
    // Component by component, so that the slashes stay.
    const std::string text = utf8_lossy(path.string());
    std::string uri = "file://";
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        // In the last component `slash` is npos, so the count is far too large and substr cuts it
        // at the end of the text.
        uri += percent_encode(std::string_view(text).substr(start, slash - start));
        if (slash == std::string::npos) break;
        uri += '/';
        start = slash + 1;
    }
    return uri;
}

// dbus-send splits an array argument at commas; file_uri writes a comma as %2C, so "/a,b" stays
// one item. The reply timeout of 3,000 ms runs out well before kProgramWait.
std::vector<std::string> show_items_command(const fs::path& path) {
    return {"dbus-send",
            "--session",
            "--print-reply",
            "--reply-timeout=3000",
            "--dest=org.freedesktop.FileManager1",
            "--type=method_call",
            "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1.ShowItems",
            "array:string:" + file_uri(absolute_path(path)),
            "string:"};
}

// An absolute path starts with a slash, so gio cannot take a file named like "-f" for an option.
std::vector<std::string> trash_command(const fs::path& path) { return {"gio", "trash", absolute_path(path).string()}; }

void show_in_folder(const fs::path& path) {
    if (ran_cleanly(run_program(show_items_command(path), kProgramWait))) return;
    const fs::path absolute = absolute_path(path);
    // The root directory is its own parent, so the comparison leaves it out.
    if (absolute.has_parent_path() && absolute.parent_path() != absolute)
        open_with_xdg_open(absolute.parent_path());
}

void delete_capture(const fs::path& path, StripState& strip, const std::string& name) {
    const Result<ProgramOutput> run = run_program(trash_command(path), kProgramWait);
    if (ran_cleanly(run)) {
        post_status(strip, "Moved " + name + " to the Trash.", false);
    } else {
        // The reason comes from gio's error output when it ran, otherwise from the error of
        // running it. A gio that fails silently is described by how it ended.
        std::string why = run.ok() ? std::string(trim(run->err)) : run.error().to_string();
        if (run.ok() && why.empty()) why = "gio " + program_end_text(*run);
        // gio's reason names the file, maybe twice: the line keeps all of it.
        logging::get(kStripLogTarget)
            ->warn("could not move {} to the Trash: {}", logging::escape_control(path.string(), kLoggedPathChars),
                   logging::escape_control(why, kLoggedReasonChars));
        post_error_status(strip, "Couldn't move " + name + " to the Trash.");
    }
    // Reset after a failure as well as after a success.
    strip.last_rescan.reset();
}

void capture_tile_menu(const fs::path& path, StripState& strip, const std::string& name) {
    const float width = std::max(kMenuWidth, ImGui::GetContentRegionAvail().x);
    if (menu_entry("Open", width)) {
        open_with_xdg_open(path);
        ImGui::CloseCurrentPopup();
    }
    if (menu_entry("Show in folder", width)) {
        show_in_folder(path);
        ImGui::CloseCurrentPopup();
    }
    // The click is kept in `remove` because IsItemHovered asks about the item drawn last: the
    // tooltip check must directly follow the row.
    const bool remove = menu_entry("Delete", width, true, palette::error_red);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Moves the file to the Trash.");
    if (remove) {
        delete_capture(path, strip, name);
        ImGui::CloseCurrentPopup();
    }
}

}  // namespace glimmerframe
