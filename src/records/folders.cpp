/*
 * Works out paths from environment variables, and the set-up command from which script is
 * installed. An XDG variable comes before HOME; when neither helps, config_dir and autostart_path
 * return nothing, while runtime_dir and state_dir turn to the temporary folder. runtime_dir is the
 * one that creates folders and can report an error; the others only compute a path or look at the
 * disk.
 */
#include "records/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

// Copies the value, because a later change to the environment may invalidate the pointer from
// getenv. A variable set to nothing gives an empty string, which differs from an unset one.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// stat follows links, so a dangling link counts as absent, as does a path that cannot be examined.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not expanded again. The pattern must not be empty, or the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

// The private fallback runtime folder: created 0700, then checked through a
// descriptor that does not follow links.
Result<fs::path> private_runtime_dir() {
    fs::path dir = temp_dir() / ("glimmerframe-" + std::to_string(::geteuid()));
    // A folder left by an earlier run is no error here; the checks below decide whether it can be
    // used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::io(errno).context("creating " + dir.string());
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Error::io(errno).context("opening " + dir.string());
    struct stat st {};
    int r = ::fstat(fd, &st);
    // close may overwrite errno, so the fstat result is saved first.
    int e = errno;
    ::close(fd);
    if (r != 0) return Error::io(e).context("checking " + dir.string());
    // The mask covers all group and other bits: 0700 leaves 0 and passes, while 0750 leaves 050
    // and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return Error::message(dir.string() + " is not a private folder of this user; not using it");
    return dir;
}

// Splits "/a//b/" into "/", "a" and "b". The leading "/" keeps absolute and relative paths apart,
// and ".." stays an ordinary component. The views point into the argument, which must outlive
// them.
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p.front() == '/') out.push_back("/");
    std::size_t i = 0;
    bool first = true;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t j = i;
        while (j < p.size() && p[j] != '/') ++j;
        if (j > i) {
            std::string_view c = p.substr(i, j - i);
            // "." survives only at the very start of a relative path.
            if (c != "." || (first && p.front() != '/')) out.push_back(c);
        }
        // Cleared after the first piece, so "./a" keeps its "." and differs from "a", while
        // "a/./b" loses it.
        first = false;
        i = j;
    }
    return out;
}

}  // namespace

fs::path temp_dir() {
    if (auto t = env("TMPDIR")) return fs::path(*t);
    return "/tmp";
}

std::optional<fs::path> config_dir() {
    if (auto x = env("XDG_CONFIG_HOME")) return fs::path(*x) / "glimmerframe";
    if (auto home = env("HOME")) return fs::path(*home) / ".config" / "glimmerframe";
    return std::nullopt;
}

Result<fs::path> runtime_dir() {
    // An empty or relative value is no usable folder.
    if (auto x = env("XDG_RUNTIME_DIR"); x && !x->empty() && x->front() == '/') {
        // The error codes keep these calls from throwing, so a failure moves on to the private
        // folder.
        std::error_code ec;
        fs::create_directories(*x, ec);
        if (!ec && fs::is_directory(*x, ec)) return fs::path(*x);
    }
    return private_runtime_dir();
}

fs::path state_dir() {
    if (auto x = env("XDG_STATE_HOME"); x && !x->empty() && x->front() == '/')
        return fs::path(*x) / "glimmerframe";
    if (auto home = env("HOME")) return fs::path(*home) / ".local" / "state" / "glimmerframe";
    return temp_dir() / "glimmerframe";
}

fs::path user_media_dir(MediaKind kind) {
    std::string home = env("HOME").value_or(".");
    // The XDG value is used here without the "glimmerframe" part, as user-dirs.dirs is shared by
    // the whole desktop.
    fs::path base = env("XDG_CONFIG_HOME") ? fs::path(*env("XDG_CONFIG_HOME")) : fs::path(home) / ".config";
    bool videos = kind == MediaKind::Videos;
    std::string key = videos ? "XDG_VIDEOS_DIR=" : "XDG_PICTURES_DIR=";
    if (auto text = read_text_file((base / "user-dirs.dirs").string()); text.ok()) {
        std::string_view rest = *text;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string_view line = trim(rest.substr(0, nl));
            // Without a newline this was the last line, and an empty rest ends the loop.
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (line.substr(0, key.size()) != key) continue;
            std::string_view value = trim(line.substr(key.size()));
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            std::string out(value);
            // With HOME at /home/u, the line XDG_VIDEOS_DIR="$HOME/Clips" gives /home/u/Clips. The
            // first matching line wins.
            replace_all(out, "$HOME", utf8_lossy(home));
            return fs::path(out);
        }
    }
    return fs::path(home) / (videos ? "Videos" : "Pictures");
}

std::string setup_command() {
    static const std::string user_copy = "sudo ~/.local/share/glimmerframe/setup-v4l2loopback.sh";
    static const char* system_script = "/usr/share/glimmerframe/setup-v4l2loopback.sh";
    auto home = env("HOME");
    if (!home) return user_copy;
    // The user's copy comes before the system one and is also the answer when neither exists. The
    // test needs the real path, while the returned text keeps "~" for the shell to expand.
    if (path_exists(fs::path(*home) / ".local/share/glimmerframe/setup-v4l2loopback.sh")) return user_copy;
    if (path_exists(system_script)) return std::string("sudo ") + system_script;
    return user_copy;
}

std::optional<fs::path> autostart_path() {
    fs::path base;
    if (auto x = env("XDG_CONFIG_HOME")) base = *x;
    else if (auto home = env("HOME")) base = fs::path(*home) / ".config";
    else return std::nullopt;
    return base / "autostart" / "glimmerframe.desktop";
}

bool autostart_enabled() {
    auto p = autostart_path();
    // Only the presence of the entry counts; its contents are not read.
    return p && path_exists(*p);
}

bool paths_equal(const fs::path& a, const fs::path& b) {
    return components(a.native()) == components(b.native());
}

}  // namespace glimmerframe
