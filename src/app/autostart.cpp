/*
 * Keeps the login entry in step with a switch in the window. A click goes from
 * write_autostart_entry to change_autostart, which either deletes the file or builds its text
 * around the running program's path and writes it. The path is checked before it is escaped,
 * because escaping cannot rescue bad bytes. The flag changes only after the file operation
 * succeeds; otherwise the error text is kept.
 */
#include "app/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <glib.h>

#include "app/widgets.h"
#include "base/files.h"
#include "records/folders.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;

// The quoted argument of the Exec key, then the string-level escapes of a
// desktop entry value: backslashes doubled, and "%" written as "%%" so it
// is not taken for a field code.
std::string exec_value(std::string_view program_path) {
    std::string quoted = "\"";
    for (char c : program_path) {
        // The first layer escapes what is special inside double quotes; the loop below adds the
        // entry's own layer. So a$b becomes a\$b and then a\\$b, and one backslash in the path
        // ends up as four.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += "\" --minimized";
    std::string value;
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

}  // namespace

Result<std::string> autostart_entry_text(std::string_view program_path) {
    if (!g_utf8_validate(program_path.data(), static_cast<gssize>(program_path.size()), nullptr))
        return Error::message("the program's path is not valid UTF-8");
    // Read as unsigned, so the bytes of non-ASCII letters, 0x80 and above, do not turn negative
    // and count as control characters.
    for (unsigned char c : program_path)
        if (c < 0x20 || c == 0x7f) return Error::message("the program's path holds a control character");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Glimmer Frame\n"
           "Comment=Use your phone as a webcam\n"
           "Exec=" +
           exec_value(program_path) +
           "\n"
           "Icon=glimmerframe\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string running_program_path() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // The bare name leaves it to the login session to find the program on its PATH.
    if (ec || exe.empty()) return "glimmerframe-app";
    return exe.string();
}

Status change_autostart(const std::optional<fs::path>& entry_path, bool turn_on, std::string_view program_path) {
    if (!entry_path) return Error::message("no home directory");
    if (!turn_on) {
        // Switching off twice succeeds, since a file that is already gone is the wanted result.
        if (::unlink(entry_path->c_str()) != 0 && errno != ENOENT) return Error::io(errno);
        return {};
    }
    GF_TRY(std::string text, autostart_entry_text(program_path));
    std::error_code ec;
    // Folders that already exist are no error here.
    fs::create_directories(entry_path->parent_path(), ec);
    if (ec) return Error::io(ec.value());
    AtomicWriteOptions options;
    options.mode = 0666;  // an ordinary user file; the umask decides
    return write_file_atomically(*entry_path, text, options);
}

std::string autostart_error_text(const Error& error) {
    // An error without a system number, such as a refused path, is shown with its own text.
    const std::string reason = error.errnum() != 0 ? std::string(std::strerror(error.errnum())) : error.text();
    return "Couldn't change this: " + reason;
}

void write_autostart_entry(bool& autostart_on, std::optional<std::string>& autostart_error) {
    if (!toggle_switch(autostart_on, "Start when I log in").changed) return;
    // Asks for the opposite of the current state, and the flag is flipped only below on success,
    // so a failed change leaves the switch as it was.
    const Status outcome = change_autostart(autostart_path(), !autostart_on, running_program_path());
    if (outcome.ok()) {
        autostart_on = !autostart_on;
        autostart_error.reset();
    } else {
        autostart_error = autostart_error_text(outcome.error());
    }
}

}  // namespace glimmerframe
