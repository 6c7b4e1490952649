#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> g_counter{0};

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_error(errno);
    int r = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (r != 0) return io_error(e);
    return {};
}

}  // namespace

Status write_file_atomically(const fs::path& target_in, std::string_view data,
                             const AtomicWriteOptions& options) {
    fs::path target = target_in;
    if (options.follow_target_link) {
        std::error_code ec;
        // Follow a chain of links to the file they name; a dangling link's
        // target is created.
        for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
            fs::path next = fs::read_symlink(target, ec);
            if (ec) return io_error(ec.value()).context("reading link " + target.string());
            target = next.is_absolute() ? next : target.parent_path() / next;
        }
    }
    fs::path dir = target.parent_path();
    std::string stem = options.temp_stem.empty() ? target.filename().string() : options.temp_stem;

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir / (stem + "." + std::to_string(::getpid()) + "." +
                      std::to_string(g_counter.fetch_add(1)) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return io_error(errno).context("creating " + temp.string());
    }
    if (fd < 0) return io_error(EEXIST).context("creating " + temp.string());

    auto fail = [&](Error e) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return e;
    };
    if (auto s = write_all(fd, data); !s.ok()) return fail(std::move(s).error().context("writing " + temp.string()));
    if (::fsync(fd) != 0) return fail(io_error(errno).context("flushing " + temp.string()));
    if (::close(fd) != 0) {
        fd = -1;
        return fail(io_error(errno).context("closing " + temp.string()));
    }
    fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return fail(io_error(errno).context("moving " + temp.string() + " to " + target.string()));
    if (auto s = fsync_dir(dir); !s.ok()) return std::move(s).error().context("flushing folder " + dir.string());
    return {};
}

}  // namespace glimmerframe
