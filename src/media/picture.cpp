/*
 * Turns PNG or JPEG data, from memory or a file, into RGBA pixels within given limits, and shrinks
 * such pictures. Both decoding entry points check the encoded size, find the format from the first
 * bytes, open a PictureReader and finish in decode_whole. That function checks the header's
 * dimensions before it asks for pixels. Errors travel back as Results, while a damaged picture is
 * still returned, with a warning in the log.
 */
#include "media/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "base/logging.h"
#include "media/opencv_threads.h"
#include "media/picture_reader.h"

namespace glimmerframe {

namespace {

// Checked against the header's figures, before any pixel memory exists.
Result<std::uint64_t> check_size(std::uint64_t width, std::uint64_t height, const PictureLimits& limits) {
    if (width == 0 || height == 0) return Error::message(fmt::format("picture is {} x {} pixels", width, height));
    if (width > limits.max_width || height > limits.max_height) {
        return Error::message(fmt::format("picture is {} x {} pixels, larger than the limit of {} x {}",
                                           width, height, limits.max_width, limits.max_height));
    }
    const std::uint64_t bytes = width * height * 4;  // cannot overflow: both are below the limits
    // RGBA takes four bytes a pixel: 4000 x 3000 needs 48000000 bytes. The same max_bytes also
    // bounds the encoded file.
    if (bytes > limits.max_bytes) {
        return Error::message(fmt::format("picture of {} x {} pixels needs {} bytes, more than the limit of {}",
                                           width, height, bytes, limits.max_bytes));
    }
    return bytes;
}

Status check_file_size(std::uint64_t size, const PictureLimits& limits) {
    if (size > limits.max_bytes) {
        return Error::message(fmt::format("picture file is {} bytes, more than the limit of {}", size,
                                           limits.max_bytes));
    }
    return {};
}

// The whole picture at its size, once the header passed the limits.
Result<Picture> decode_whole(PictureReader& reader, const PictureLimits& limits) {
    const PictureSize size = reader.size();
    GF_TRY(std::uint64_t bytes, check_size(size.width, size.height, limits));
    // A progressive picture is decoded from all its coefficients at once:
    // they count against the limit too.
    if (reader.progressive_bytes() > 0) {
        // For those 48000000 pixel bytes and a reported progressive_bytes of 72000000, the sum
        // tested is 120000000, so a picture can pass check_size and still be refused here.
        const std::uint64_t working = bytes + reader.progressive_bytes();
        if (working > limits.max_bytes) {
            return Error::message(fmt::format(
                "progressive picture of {} x {} pixels needs {} bytes to decode, more than the limit of {}",
                size.width, size.height, working, limits.max_bytes));
        }
    }
    GF_TRY(Picture picture, reader.decode(size));
    // Cut short or damaged: what was decoded is used, but not silently.
    if (!reader.damage().empty()) {
        logging::get("glimmerframe_receiver::video")
            ->warn("JPEG picture is damaged ({}); using what could be decoded", reader.damage());
    }
    return picture;
}

// A regular file no larger than the limit, opened for reading, and the
// format its first bytes announce.
Result<std::unique_ptr<PictureReader>> open_picture_file(const std::string& path, const PictureLimits& limits) {
    // Non-blocking, so that a FIFO named as a picture cannot hang the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Error::io(errno);
    // Closes the descriptor on every early return below; -1 marks it as handed over.
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor and not the path, so the checks apply to the very file that is
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return Error::io(errno);
    if (!S_ISREG(st.st_mode)) return Error::message("not a regular file");
    GF_TRY_VOID(check_file_size(static_cast<std::uint64_t>(st.st_size), limits));
    std::uint8_t head[8] = {};
    ssize_t got;
    do {
        // Reads at offset 0 without moving the file position, so the reader still starts at the
        // beginning. A signal that interrupts the read just repeats it.
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Error::io(errno);
    // A file shorter than eight bytes gives a shorter span, so the zero padding in head is never
    // taken for file content.
    const auto format = picture_format_of(std::span<const std::uint8_t>(head, static_cast<std::size_t>(got)));
    if (!format) return Error::message("not a PNG or JPEG picture");
    closer.fd = -1;  // the reader takes it
    return PictureReader::open(fd, *format);
}

}  // namespace

Result<Picture> decode_picture(std::span<const std::uint8_t> data, const PictureLimits& limits) {
    GF_TRY_VOID(check_file_size(data.size(), limits));
    const auto format = picture_format_of(data);
    if (!format) return Error::message("not a PNG or JPEG picture");
    GF_TRY(auto reader, PictureReader::open(data, *format));
    return decode_whole(*reader, limits);
}

Result<Picture> read_picture_file(const std::string& path, const PictureLimits& limits) {
    GF_TRY(auto reader, open_picture_file(path, limits));
    return decode_whole(*reader, limits);
}

// No pixels are decoded. Only the file size is held to the limits here; the dimensions are
// returned as the header gives them and may exceed max_width or max_height.
Result<PictureSize> read_picture_header(const std::string& path, const PictureLimits& limits) {
    GF_TRY(auto reader, open_picture_file(path, limits));
    return reader->size();
}

Picture shrink_picture(const Picture& picture, std::uint64_t width, std::uint64_t height) {
    // A requested side of 0 becomes 1, so the target is never empty.
    width = std::max<std::uint64_t>(width, 1);
    height = std::max<std::uint64_t>(height, 1);
    // An empty picture, or one with fewer bytes than its dimensions call for, comes back as a
    // plain copy; OpenCV would otherwise read past the end of the pixels.
    if (picture.width == 0 || picture.height == 0 ||
        picture.rgba.size() < picture.width * picture.height * 4) {
        return picture;
    }
    Picture out;
    out.width = width;
    out.height = height;
    out.rgba.resize(width * height * 4);
    // Must run before the resize below, which could otherwise start OpenCV's worker pool.
    keep_opencv_on_calling_thread();
    // Wraps the existing pixels without copying; OpenCV takes rows before columns, so height comes
    // first. The const_cast is acceptable because resize only reads its source.
    cv::Mat src(static_cast<int>(picture.height), static_cast<int>(picture.width), CV_8UC4,
                const_cast<std::uint8_t*>(picture.rgba.data()));
    // Wraps the output's own memory. Size and type already match what resize produces, so it
    // writes straight into out.rgba and allocates nothing new.
    cv::Mat dst(static_cast<int>(height), static_cast<int>(width), CV_8UC4, out.rgba.data());
    // Area interpolation averages the source pixels under each target pixel: from 4000x3000 to
    // 1000x750 each result is the mean of a 4x4 block.
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
    return out;
}

}  // namespace glimmerframe
