/*
 * Turns one YUY2 frame into a JPEG in the captures folder. write_snapshot drives it: the frame is
 * converted to RGBA, stripped to RGB and encoded in memory, so nothing is created on disk until
 * the encoding has succeeded. The bytes then go into a hidden temporary beside the target, are
 * synced and closed, and only after that get a capture name, so the finished name never shows a
 * half-written picture. Encoder errors leave libjpeg by longjmp and are turned into ordinary
 * Result errors before they reach write_snapshot.
 */
#include "app/strip/snapshot_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <jpeglib.h>

#include "media/capture_files.h"
#include "media/effects.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

constexpr int kQuality = 92;
constexpr std::size_t kWriteBuffer = 8 * 1024;

// mgr must stay the first member: libjpeg only knows a pointer to it, and on_jpeg_error casts that
// pointer back to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. The text is formatted before
// the jump, while cinfo still describes the error, and control must not return to the encoder.
void on_jpeg_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

// Only plain locals here: the encoder's errors leave by longjmp.
bool encode_raw(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, unsigned char** out,
                unsigned long* out_size, char* error_text) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    err.text[0] = '\0';
    // Returns 0 when first called and 1 when on_jpeg_error jumps back. It has to be armed before
    // the first call that can fail.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        // The text lives in this frame, so it is copied out; the caller's buffer must hold
        // JMSG_LENGTH_MAX characters.
        std::snprintf(error_text, JMSG_LENGTH_MAX, "%s", err.text);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set before this call; quality and sampling
    // come after it, or they would be overwritten.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kQuality, TRUE);
    // The defaults halve the colour planes in both directions. Factors of 1 for all three
    // components keep colour at full resolution.
    for (int c = 0; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.write_JFIF_header = TRUE;
    cinfo.JFIF_major_version = 1;
    cinfo.JFIF_minor_version = 2;
    // Unit 0 makes the two densities a mere pixel aspect ratio, here 1:1, and not a print
    // resolution.
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    jpeg_start_compress(&cinfo, TRUE);
    // Rows are tightly packed, without padding: a width of 1920 gives 5760 bytes per row.
    const std::size_t stride = std::size_t{width} * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

// Writes pieces of at most kWriteBuffer and moves on by what the system took, so a short write
// resumes at the right byte. 20,000 bytes go out as 8192, 8192 and 3616 when each write is
// complete. An interrupted write is repeated.
Status write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t chunk = std::min(kWriteBuffer, bytes.size() - done);
        const ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::io(errno, os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// A sibling the captures listing ignores (it lacks the capture prefix).
Result<std::pair<fs::path, int>> create_temporary(const fs::path& folder) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".glimmerframe-snapshot-%08x.part", static_cast<unsigned>(random()));
        fs::path path = folder / name;
        // O_EXCL makes the call fail with EEXIST if the name is taken, which leads to another
        // random name; any other error ends the search at once.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_pair(path, fd);
        if (errno != EEXIST) return Error::io(errno, os_error_text(errno));
    }
    return Error::io(EEXIST, os_error_text(EEXIST));
}

// Moves `from` to `to` unless something exists there; EEXIST when taken.
int move_no_replace(const fs::path& from, const fs::path& to) {
    // The check and the move are one atomic step, so another writer cannot claim the name in
    // between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

// For example, 2 gives "No such file or directory (os error 2)" in the C locale.
std::string os_error_text(int errnum) {
    return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

Result<std::vector<std::uint8_t>> encode_snapshot_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                       std::uint32_t height) {
    // JPEG stores each dimension in 16 bits, and an empty picture cannot be encoded.
    if (width == 0 || height == 0 || width > 65535 || height > 65535)
        return Error::message("Invalid image dimensions " + std::to_string(width) + " x " + std::to_string(height));
    // Widening before the multiplication keeps it from wrapping at 32 bits. A 1920 x 1080 picture
    // needs 6,220,800 bytes; surplus bytes are ignored.
    if (rgb.size() < std::size_t{width} * height * 3) return Error::message("the picture is shorter than its size");
    unsigned char* out = nullptr;
    unsigned long size = 0;
    char error_text[JMSG_LENGTH_MAX];
    const bool ok = encode_raw(rgb.data(), width, height, &out, &size, error_text);
    std::vector<std::uint8_t> bytes;
    if (ok && out) bytes.assign(out, out + size);
    // The encoder's buffer comes from malloc, hence free and not delete, once the bytes are
    // copied.
    std::free(out);
    if (!ok) return Error::message(error_text);
    return bytes;
}

Result<fs::path> write_snapshot(fs::path folder, std::vector<std::uint8_t> yuy2, std::uint32_t width,
                                std::uint32_t height, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error::io(ec.value(), os_error_text(ec.value()));

    std::vector<std::uint8_t> rgb;
    {
        // The RGBA copy lives only in this block, so it is gone before encoding starts.
        const std::vector<std::uint8_t> rgba = yuy2_to_rgba(yuy2, width, height);
        yuy2 = {};
        // Drops the alpha byte of each pixel: 8 bytes of RGBA become 6 of RGB.
        rgb.resize(rgba.size() / 4 * 3);
        for (std::size_t i = 0, o = 0; i + 3 < rgba.size(); i += 4, o += 3) {
            rgb[o] = rgba[i];
            rgb[o + 1] = rgba[i + 1];
            rgb[o + 2] = rgba[i + 2];
        }
    }
    GF_TRY(std::vector<std::uint8_t> jpeg, encode_snapshot_jpeg(rgb, width, height));
    rgb = {};

    GF_TRY(auto temporary, create_temporary(folder));
    auto [temp_path, fd] = temporary;
    Status written = write_all(fd, jpeg);
    // Syncing before the rename puts the contents on disk ahead of the final name. The file is
    // closed even after a failure, but the first error is the one reported.
    if (written.ok() && ::fsync(fd) != 0) written = Error::io(errno, os_error_text(errno));
    if (::close(fd) != 0 && written.ok()) written = Error::io(errno, os_error_text(errno));
    if (!written.ok()) {
        ::unlink(temp_path.c_str());
        return std::move(written).error();
    }
    // A taken name only raises n and asks for another; any other failure removes the temporary and
    // ends the loop.
    for (std::uint64_t n = 1;; ++n) {
        fs::path target = folder / capture_file_name(now, "jpg", n);
        const int failure = move_no_replace(temp_path, target);
        if (failure == 0) return target;
        if (failure != EEXIST) {
            ::unlink(temp_path.c_str());
            return Error::io(failure, os_error_text(failure));
        }
    }
}

}  // namespace glimmerframe
