/*
 * Reads whole regular files under a size cap, and replaces files by way of a temporary one. New
 * content is written to a sibling of the target, flushed and closed, then renamed over the target,
 * and last the folder is flushed; in that order the target's name never points at half-written
 * data. Errors keep their errno, and those from writing also name the step that failed.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/text.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

// Tells apart the temporary names made within one process, which share a pid.
std::atomic<unsigned> g_counter{0};

Status write_all(int fd, std::string_view data) {
    // write() may take only part of the data, so the loop goes on with what remains.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::io(errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status fsync_dir(const fs::path& dir) {
    // A target without a folder part, such as "state.json", has an empty parent path, which stands
    // for the current folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::io(errno);
    int r = ::fsync(fd);
    // Kept before close(), which may change errno.
    int e = errno;
    ::close(fd);
    if (r != 0) return Error::io(e);
    return {};
}

}  // namespace

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps open() from hanging on a pipe that has no writer; the type check that
    // follows then refuses the pipe.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error::io(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        return folder ? Error::io(EISDIR) : Error::io(EINVAL, "not a regular file");
    }
    const auto too_large = [&] {
        ::close(fd);
        return Error::io(EFBIG, "larger than " + std::to_string(max_bytes) + " bytes");
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return Error::io(e);
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (data.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

Result<std::string> read_text_file(const fs::path& path, std::size_t max_bytes) {
    GF_TRY(std::string text, read_file(path, max_bytes));
    if (!is_valid_utf8(text)) return Error::io(EILSEQ, "stream did not contain valid UTF-8");
    return text;
}

Status write_file_atomically(const fs::path& target_in, std::string_view data,
                             const AtomicWriteOptions& options) {
    fs::path target = target_in;
    if (options.follow_target_link) {
        std::error_code ec;
        fs::path resolved = fs::canonical(target, ec);
        if (!ec) target = resolved;
    }
    // Only a file is ever replaced: a pipe, a device or a folder that stands
    // in its place stays.
    struct stat st {};
    // stat() follows links, so a link to a folder is refused too; a target that does not exist yet
    // passes.
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Error::io(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "not a regular file")
            .context("not replacing " + target.string());
    // The temporary file must share the target's folder because rename() cannot move a file to
    // another file system.
    fs::path dir = target.parent_path();
    std::string stem = options.temp_stem.empty() ? target.filename().string() : options.temp_stem;

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir / (stem + "." + std::to_string(::getpid()) + "." +
                      std::to_string(g_counter.fetch_add(1)) + ".tmp");
        // O_EXCL makes open() fail with EEXIST when the name is taken, for instance by a file left
        // from an earlier process with the same pid; the next attempt then uses the next counter
        // value.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(options.mode));
        if (fd < 0 && errno != EEXIST) return Error::io(errno).context("creating " + temp.string());
    }
    if (fd < 0) return Error::io(EEXIST).context("creating " + temp.string());

    // The caller builds the error before this runs, so close() and unlink() cannot disturb its
    // errno.
    auto fail = [&](Error e) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return e;
    };
    if (auto s = write_all(fd, data); !s.ok()) return fail(std::move(s).error().context("writing " + temp.string()));
    if (::fsync(fd) != 0) return fail(Error::io(errno).context("flushing " + temp.string()));
    if (::close(fd) != 0) {
        // After a failed close() the descriptor's number may already belong to another file, so
        // fail() must not close it again.
        fd = -1;
        return fail(Error::io(errno).context("closing " + temp.string()));
    }
    fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(Error::io(errno).context("moving " + temp.string() + " to " + target.string()));
    // The new name is sure to survive a power loss only once the folder itself is flushed.
    if (auto s = fsync_dir(dir); !s.ok()) return std::move(s).error().context("flushing folder " + dir.string());
    return {};
}

}  // namespace glimmerframe
