#include "media/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <png.h>
#include <turbojpeg.h>

#include "base/logging.h"
#include "media/opencv_threads.h"

namespace glimmerframe {

namespace {

constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t kJpegMagic[3] = {0xff, 0xd8, 0xff};

bool starts_with(std::span<const std::uint8_t> data, std::span<const std::uint8_t> magic) {
    return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

// Checked against the header's figures, before any pixel memory exists.
Result<std::uint64_t> check_size(std::uint64_t width, std::uint64_t height, const PictureLimits& limits) {
    if (width == 0 || height == 0) return Error::message(fmt::format("picture is {} x {} pixels", width, height));
    if (width > limits.max_width || height > limits.max_height) {
        return Error::message(fmt::format("picture is {} x {} pixels, larger than the limit of {} x {}",
                                           width, height, limits.max_width, limits.max_height));
    }
    const std::uint64_t bytes = width * height * 4;  // cannot overflow: both are below the limits
    if (bytes > limits.max_bytes) {
        return Error::message(fmt::format("picture of {} x {} pixels needs {} bytes, more than the limit of {}",
                                           width, height, bytes, limits.max_bytes));
    }
    return bytes;
}

Result<Picture> decode_png(std::span<const std::uint8_t> data, const PictureLimits& limits) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        std::string message = image.message;
        png_image_free(&image);
        return Error::message("PNG: " + message);
    }
    auto size = check_size(image.width, image.height, limits);
    if (!size.ok()) {
        png_image_free(&image);
        return std::move(size).error();
    }
    image.format = PNG_FORMAT_RGBA;
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgba.resize(*size);
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return Error::message("PNG: " + message);
    }
    png_image_free(&image);
    return picture;
}

struct JpegFrame {
    bool progressive = false;
    std::uint64_t coefficient_bytes = 0;  // what a multi-scan decode keeps of every block
};

// The start-of-frame segment, found by walking the markers before it; none
// when the file is too damaged to tell (the decoder then says why).
std::optional<JpegFrame> jpeg_frame(std::span<const std::uint8_t> d) {
    std::size_t i = 2;
    while (i + 4 <= d.size()) {
        if (d[i] != 0xff) return std::nullopt;
        const std::uint8_t m = d[i + 1];
        if (m == 0xff) {  // fill byte
            ++i;
            continue;
        }
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd8)) {  // markers without a segment
            i += 2;
            continue;
        }
        const std::size_t length = (std::size_t{d[i + 2]} << 8) | d[i + 3];
        if (length < 2) return std::nullopt;
        const bool start_of_frame = m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
        if (!start_of_frame) {
            i += 2 + length;
            continue;
        }
        const std::size_t p = i + 4;
        if (p + 6 > d.size()) return std::nullopt;
        const std::uint64_t height = (std::uint64_t{d[p + 1]} << 8) | d[p + 2];
        const std::uint64_t width = (std::uint64_t{d[p + 3]} << 8) | d[p + 4];
        const std::size_t components = d[p + 5];
        if (p + 6 + 3 * components > d.size()) return std::nullopt;
        std::uint64_t hmax = 0, vmax = 0;
        for (std::size_t c = 0; c < components; ++c) {
            hmax = std::max<std::uint64_t>(hmax, d[p + 7 + 3 * c] >> 4);
            vmax = std::max<std::uint64_t>(vmax, d[p + 7 + 3 * c] & 0x0f);
        }
        if (hmax == 0 || vmax == 0) return std::nullopt;
        const std::uint64_t mcus = ((width + 8 * hmax - 1) / (8 * hmax)) * ((height + 8 * vmax - 1) / (8 * vmax));
        JpegFrame frame;
        frame.progressive = m == 0xc2 || m == 0xc6 || m == 0xca || m == 0xce;
        for (std::size_t c = 0; c < components; ++c) {
            const std::uint64_t blocks = mcus * (d[p + 7 + 3 * c] >> 4) * (d[p + 7 + 3 * c] & 0x0f);
            frame.coefficient_bytes += blocks * 64 * 2;  // 64 16-bit coefficients a block
        }
        return frame;
    }
    return std::nullopt;
}

Result<Picture> decode_jpeg(std::span<const std::uint8_t> data, const PictureLimits& limits) {
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return Error::message(std::string("JPEG: ") + tjGetErrorStr2(nullptr));
    struct Closer {
        tjhandle h;
        ~Closer() { tjDestroy(h); }
    } closer{handle};
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, data.data(), static_cast<unsigned long>(data.size()), &width, &height,
                            &subsamp, &colorspace) != 0) {
        return Error::message(std::string("JPEG: ") + tjGetErrorStr2(handle));
    }
    GF_TRY(std::uint64_t bytes, check_size(static_cast<std::uint64_t>(std::max(width, 0)),
                                           static_cast<std::uint64_t>(std::max(height, 0)), limits));
    // A progressive picture is decoded from all its coefficients at once:
    // they count against the limit too.
    if (auto frame = jpeg_frame(data); frame && frame->progressive) {
        const std::uint64_t working = bytes + frame->coefficient_bytes;
        if (working > limits.max_bytes) {
            return Error::message(fmt::format(
                "progressive picture of {} x {} pixels needs {} bytes to decode, more than the limit of {}", width,
                height, working, limits.max_bytes));
        }
    }
    Picture picture;
    picture.width = static_cast<std::uint64_t>(width);
    picture.height = static_cast<std::uint64_t>(height);
    picture.rgba.resize(bytes);
    // A progressive file with an absurd number of scans is refused rather
    // than decoded for minutes.
    if (tjDecompress2(handle, data.data(), static_cast<unsigned long>(data.size()), picture.rgba.data(), width,
                      0, height, TJPF_RGBA, TJFLAG_LIMITSCANS) != 0) {
        if (tjGetErrorCode(handle) == TJERR_FATAL) return Error::message(std::string("JPEG: ") + tjGetErrorStr2(handle));
        // Cut short or damaged: what was decoded is used, but not silently.
        logging::get("glimmerframe_receiver::video")
            ->warn("JPEG picture is damaged ({}); using what could be decoded", tjGetErrorStr2(handle));
    }
    return picture;
}

}  // namespace

Result<Picture> decode_picture(std::span<const std::uint8_t> data, const PictureLimits& limits) {
    if (data.size() > limits.max_bytes) {
        return Error::message(fmt::format("picture file is {} bytes, more than the limit of {}", data.size(),
                                           limits.max_bytes));
    }
    if (starts_with(data, kPngMagic)) return decode_png(data, limits);
    if (starts_with(data, kJpegMagic)) return decode_jpeg(data, limits);
    return Error::message("not a PNG or JPEG picture");
}

namespace {

// The whole of a regular file no larger than the limit.
Result<std::vector<std::uint8_t>> read_picture_bytes(const std::string& path, const PictureLimits& limits) {
    // Non-blocking, so that a FIFO named as a picture cannot hang the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Error::io(errno);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::io(errno);
    if (!S_ISREG(st.st_mode)) return Error::message("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limits.max_bytes) {
        return Error::message(fmt::format("picture file is {} bytes, more than the limit of {}", size,
                                           limits.max_bytes));
    }
    std::vector<std::uint8_t> data(size);
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::io(errno);
        }
        if (n == 0) break;  // the file shrank meanwhile
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

}  // namespace

Result<Picture> read_picture_file(const std::string& path, const PictureLimits& limits) {
    GF_TRY(auto data, read_picture_bytes(path, limits));
    return decode_picture(data, limits);
}

Result<PictureSize> read_picture_header(const std::string& path, const PictureLimits& limits) {
    GF_TRY(auto data, read_picture_bytes(path, limits));
    if (starts_with(data, kPngMagic)) {
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
            std::string message = image.message;
            png_image_free(&image);
            return Error::message("PNG: " + message);
        }
        PictureSize size{image.width, image.height};
        png_image_free(&image);
        return size;
    }
    if (starts_with(data, kJpegMagic)) {
        tjhandle handle = tjInitDecompress();
        if (handle == nullptr) return Error::message(std::string("JPEG: ") + tjGetErrorStr2(nullptr));
        int width = 0, height = 0, subsamp = 0, colorspace = 0;
        const int failed = tjDecompressHeader3(handle, data.data(), static_cast<unsigned long>(data.size()), &width,
                                               &height, &subsamp, &colorspace);
        std::string message = failed ? std::string("JPEG: ") + tjGetErrorStr2(handle) : std::string();
        tjDestroy(handle);
        if (failed) return Error::message(message);
        return PictureSize{static_cast<std::uint64_t>(std::max(width, 0)), static_cast<std::uint64_t>(std::max(height, 0))};
    }
    return Error::message("not a PNG or JPEG picture");
}

Picture shrink_picture(const Picture& picture, std::uint64_t width, std::uint64_t height) {
    width = std::max<std::uint64_t>(width, 1);
    height = std::max<std::uint64_t>(height, 1);
    if (picture.width == 0 || picture.height == 0 ||
        picture.rgba.size() < picture.width * picture.height * 4) {
        return picture;
    }
    Picture out;
    out.width = width;
    out.height = height;
    out.rgba.resize(width * height * 4);
    keep_opencv_on_calling_thread();
    cv::Mat src(static_cast<int>(picture.height), static_cast<int>(picture.width), CV_8UC4,
                const_cast<std::uint8_t*>(picture.rgba.data()));
    cv::Mat dst(static_cast<int>(height), static_cast<int>(width), CV_8UC4, out.rgba.data());
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
    return out;
}

}  // namespace glimmerframe
