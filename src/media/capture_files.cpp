/*
 * Chooses the folder and file name for a new capture and recognises earlier captures by the same
 * naming. A name is built from the display name and local time, then claimed on disk by creating
 * the file, with a rising number until one is free. The listing side checks the same prefix, takes
 * the kind from the extension and the time from the file's metadata.
 */
#include "media/capture_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "base/version.h"
#include "records/folders.h"

namespace glimmerframe {
namespace fs = std::filesystem;

fs::path recordings_dir(const Settings& settings) {
    if (settings.captures_dir && !is_blank(*settings.captures_dir)) return fs::path(*settings.captures_dir);
    return user_media_dir(MediaKind::Videos) / kDisplayName;
}

fs::path snapshots_dir(const Settings& settings) {
    if (settings.captures_dir && !is_blank(*settings.captures_dir)) return fs::path(*settings.captures_dir);
    return user_media_dir(MediaKind::Pictures) / kDisplayName;
}

Result<fs::path> unique_capture_path(const fs::path& folder, const std::string& extension) {
    // The clock is read once, so all numbered variants tried carry the same time stamp.
    return unique_capture_path(folder, extension, std::chrono::system_clock::now());
}

std::string capture_file_name(std::chrono::system_clock::time_point now, const std::string& extension,
                              std::uint64_t n) {
    // A time before 1970 is named as the epoch itself.
    std::time_t secs = std::max<std::time_t>(std::chrono::system_clock::to_time_t(now), 0);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string name = std::string(kDisplayName) + " " + stamp;
    if (n >= 2) name += " (" + std::to_string(n) + ")";
    return name + "." + extension;
}

Result<fs::path> unique_capture_path(const fs::path& folder, const std::string& extension,
                                     std::chrono::system_clock::time_point now) {
    for (std::uint64_t n = 1;; ++n) {
        fs::path candidate = folder / capture_file_name(now, extension, n);
        // O_EXCL makes the test and the creation one step, so two callers cannot claim the same
        // name. A link of that name, even a dangling one, counts as existing.
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only a taken name leads to the next number. Other errors, such as a missing folder,
        // would repeat for every n and the loop would not end.
        if (errno != EEXIST) return Error::io(errno).context("creating " + candidate.string());
    }
}

std::optional<CaptureEntry> read_capture_entry(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    static const std::string prefix = std::string(kDisplayName) + " ";
    if (!is_valid_utf8(name) || name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    // The last dot counts, because the time stamp has dots too: "12.30.05.mp4" gives "mp4".
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    // The cast matters: tolower is undefined for negative char values.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CaptureKind kind;
    if (ext == "mp4" || ext == "mkv") kind = CaptureKind::Recording;
    else if (ext == "jpg" || ext == "jpeg" || ext == "png") kind = CaptureKind::Snapshot;
    else return std::nullopt;
    struct stat st {};
    // lstat describes a link itself, so its target's time is not used.
    if (::lstat(entry.path().c_str(), &st) != 0) return std::nullopt;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    CaptureEntry out;
    out.path = entry.path();
    out.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    out.kind = kind;
    return out;
}

void sort_capture_entries(std::vector<CaptureEntry>& entries) {
    // The comparison must stay strict; with >= equal times would break the ordering that sorting
    // requires.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CaptureEntry& a, const CaptureEntry& b) { return a.modified > b.modified; });
}

}  // namespace glimmerframe
