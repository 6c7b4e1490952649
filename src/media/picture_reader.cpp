/*
 * Turns an open file or a block of bytes into a PNG or JPEG reader whose header is already parsed,
 * and later into RGBA pixels. Both open() overloads wrap their source in a stdio stream, and
 * read_header builds the reader for the requested format and hands it out only when the header was
 * good. Stream and decoder state then stay in the reader, so decoded_size and decode_bytes can be
 * asked before decode allocates pixels. libpng reports errors as failed calls with a message in
 * the image; libjpeg's leave by longjmp and become a false from the raw methods.
 */
#include "media/picture_reader.h"

#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include <jpeglib.h>
#include <png.h>

namespace glimmerframe {
namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr int kMaxJpegScans = 500;
constexpr unsigned char kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char kJpegMagic[3] = {0xff, 0xd8, 0xff};

// The length is compared first, so a head shorter than the signature, even an empty one, is no
// match and memcmp stays inside the data.
bool starts_with(std::span<const std::uint8_t> data, std::span<const unsigned char> magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Result<FilePtr> open_stream(int fd) {
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        // Saved before close, which may overwrite errno.
        const int e = errno;
        ::close(fd);
        return Error::io(e);
    }
    FilePtr file(f);
    // Has to come before the first read; stdio allows a change of buffering only then.
    std::setvbuf(f, nullptr, _IOFBF, kReadBuffer);
    return file;
}

Result<FilePtr> open_memory_stream(std::span<const std::uint8_t> data) {
    // Read only ("rb"): the bytes are never written through the stream.
    std::FILE* f = ::fmemopen(const_cast<std::uint8_t*>(data.data()), data.size(), "rb");
    if (!f) return Error::io(errno);
    return FilePtr(f);
}

// The file must start with `magic`; the stream is left at its start.
Status check_magic(std::FILE* f, const void* magic, std::size_t length, const char* format) {
    // Holds the longer of the two signatures, so `length` may be 8 at most.
    unsigned char head[8] = {};
    const bool same = std::fread(head, 1, length, f) == length && std::memcmp(head, magic, length) == 0;
    // The decoders read the signature again themselves, so the stream goes back before the verdict
    // is given. A source that cannot seek, such as a pipe, ends here with an I/O error.
    if (std::fseek(f, 0, SEEK_SET) != 0) return Error::io(errno);
    if (!same) return Error::message(std::string("not a ") + format + " picture");
    return {};
}

Result<std::vector<std::uint8_t>> pixel_buffer(std::uint64_t width, std::uint64_t height) {
    // Dividing keeps the test itself from overflowing: a width that passes guarantees that width *
    // height * 4 fits in size_t. A height of 0 counts as 1 to avoid dividing by zero.
    // PictureLimits are not consulted here.
    if (width > std::numeric_limits<std::size_t>::max() / 4 / std::max<std::uint64_t>(height, 1))
        return Error::message("picture too large");
    return std::vector<std::uint8_t>(width * height * 4);
}

// Uses libpng's simplified API, whose state stays in image_ from the header to the decode. The
// wanted size is ignored throughout, as there is no scaling.
class PngReader final : public PictureReader {
public:
    explicit PngReader(FilePtr file) : file_(std::move(file)) {
        // libpng expects the struct zeroed and its version set before the header is read.
        std::memset(&image_, 0, sizeof image_);
        image_.version = PNG_IMAGE_VERSION;
    }
    // Does nothing when libpng has already released its state, so it fits after a failure, a
    // finished decode or no read at all. It runs before file_ closes the stream.
    ~PngReader() override { png_image_free(&image_); }

    Status read_header() {
        GF_TRY_VOID(check_magic(file_.get(), kPngMagic, sizeof kPngMagic, "PNG"));
        if (!png_image_begin_read_from_stdio(&image_, file_.get()))
            return Error::message(std::string("PNG: ") + image_.message);
        size_ = {image_.width, image_.height};
        return {};
    }

    PictureSize decoded_size(PictureSize) const override { return size_; }
    // For 1000 x 500 this is 2,000,000 bytes of pixels plus 8,000 for the row, 2,008,000 in all.
    std::uint64_t decode_bytes(PictureSize) const override {
        return size_.width * size_.height * 4 + size_.width * 8;  // and one row of 16-bit RGBA
    }

    Result<Picture> decode(PictureSize) override {
        GF_TRY(auto pixels, pixel_buffer(size_.width, size_.height));
        // Reading the header set this to the file's own format; changing it before the finish
        // makes libpng convert whatever is stored to 8-bit RGBA.
        image_.format = PNG_FORMAT_RGBA;
        // A row stride of 0 means tightly packed rows, top first, which is the layout pixel_buffer
        // was sized for.
        if (!png_image_finish_read(&image_, nullptr, pixels.data(), 0, nullptr))
            return Error::message(std::string("PNG: ") + image_.message);
        return Picture{size_.width, size_.height, std::move(pixels)};
    }

private:
    FilePtr file_;
    png_image image_;
};

// `mgr` must stay the first member: libjpeg knows only its address, and the callbacks cast that
// address back to the whole struct.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
    char warning[JMSG_LENGTH_MAX];  // the last one
};

// libjpeg requires that this never returns. The text is formatted before the jump, which lands in
// the setjmp of the running raw method and makes it return false.
void on_jpeg_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

// Damaged data is decoded as far as it goes; the complaint is kept for the
// caller (negative levels are warnings, the rest traces).
void on_jpeg_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->warning);
}

// A progressive file with an absurd number of scans would decode for minutes.
void on_jpeg_progress(j_common_ptr cinfo) {
    // Scan 500 still passes and scan 501 stops the decode. The cast is valid only for a
    // decompressor, hence the first test.
    if (!cinfo->is_decompressor || reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxJpegScans)
        return;
    auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(err->text, sizeof err->text, "Progressive JPEG image has more than %d scans", kMaxJpegScans);
    std::longjmp(err->jump, 1);
}

// The decoder's state lives in this object between the header and the
// decode, so it never moves. Its errors leave by longjmp: the functions that
// call into it hold only plain locals.
class JpegReader final : public PictureReader {
public:
    explicit JpegReader(FilePtr file) : file_(std::move(file)) {
        // Fills the whole table with defaults, so the overrides come after it. It must be in place
        // before jpeg_create_decompress, which already reports errors through it.
        cinfo_.err = jpeg_std_error(&errors_.mgr);
        errors_.mgr.error_exit = on_jpeg_error;
        errors_.mgr.emit_message = on_jpeg_message;
        errors_.text[0] = '\0';
        errors_.warning[0] = '\0';
        progress_.progress_monitor = on_jpeg_progress;
    }
    ~JpegReader() override {
        // Without a successful create there is nothing in cinfo_ to destroy.
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }

    Status read_header() {
        GF_TRY_VOID(check_magic(file_.get(), kJpegMagic, sizeof kJpegMagic, "JPEG"));
        const bool read = read_header_raw();
        // Copied on success and on failure alike. The string is built here and not in the raw
        // method, since a longjmp would skip its destructor.
        damage_ = errors_.warning;
        if (!read) return Error::message(std::string("JPEG: ") + errors_.text);
        return {};
    }

    PictureSize decoded_size(PictureSize wanted) const override { return scaled(eighths_for(wanted)); }

    // A single-scan 4000 x 3000 file wanted at 1000 x 750 decodes at 2/8: 3,000,000 bytes of
    // pixels plus 4000 * 64 = 256,000 for rows.
    std::uint64_t decode_bytes(PictureSize wanted) const override {
        const PictureSize out = decoded_size(wanted);
        // A multi-scan file keeps the coefficients of the whole picture at
        // its full size, whatever the scale; the rest is rows of samples.
        return out.width * out.height * 4 + (multiple_scans_ ? coefficient_bytes_ : 0) + size_.width * 64;
    }

    Result<Picture> decode(PictureSize wanted) override {
        const unsigned eighths = eighths_for(wanted);
        const PictureSize out = scaled(eighths);
        // Allocated outside decode_raw, so the vector is still destroyed normally when the decoder
        // jumps out.
        GF_TRY(auto pixels, pixel_buffer(out.width, out.height));
        const bool decoded = decode_raw(eighths, out, pixels.data());
        damage_ = errors_.warning;
        if (!decoded) return Error::message(std::string("JPEG: ") + errors_.text);
        return Picture{out.width, out.height, std::move(pixels)};
    }

private:
    bool read_header_raw() {
        // A jump target is valid only while the function that set it is running, so each raw
        // method sets its own before its first libjpeg call.
        if (setjmp(errors_.jump)) return false;
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        jpeg_stdio_src(&cinfo_, file_.get());
        // TRUE makes a file that holds only tables and no picture an error.
        jpeg_read_header(&cinfo_, TRUE);
        multiple_scans_ = jpeg_has_multiple_scans(&cinfo_);
        size_ = {cinfo_.image_width, cinfo_.image_height};
        for (int c = 0; c < cinfo_.num_components; ++c) {
            const jpeg_component_info& comp = cinfo_.comp_info[c];
            const auto round_up = [](std::uint64_t v, std::uint64_t step) { return (v + step - 1) / step * step; };
            // Blocks are rounded up to whole sampling units: a component 33 blocks wide with a
            // horizontal factor of 2 counts as 34.
            coefficient_bytes_ += round_up(comp.width_in_blocks, std::uint64_t(comp.h_samp_factor)) *
                                  round_up(comp.height_in_blocks, std::uint64_t(comp.v_samp_factor)) *
                                  sizeof(JBLOCK);
        }
        // A sequential file with several scans keeps its coefficients too; that shows in
        // decode_bytes but not here.
        if (cinfo_.progressive_mode) progressive_bytes_ = coefficient_bytes_;
        return true;
    }

    bool decode_raw(unsigned eighths, PictureSize out, std::uint8_t* pixels) {
        if (setjmp(errors_.jump)) return false;
        cinfo_.scale_num = eighths;
        cinfo_.scale_denom = 8;
        cinfo_.out_color_space = JCS_EXT_RGBA;
        // Set only now because jpeg_create_decompress clears the struct except for its error
        // manager and client data.
        cinfo_.progress = &progress_;
        jpeg_start_decompress(&cinfo_);
        // `pixels` was sized from scaled(), so any other output size has to stop here, before the
        // first row is written. No jump is involved, so the text is filled in by hand.
        if (cinfo_.output_width != out.width || cinfo_.output_height != out.height ||
            cinfo_.output_components != 4) {
            std::snprintf(errors_.text, sizeof errors_.text, "decoded to an unexpected size");
            return false;
        }
        while (cinfo_.output_scanline < cinfo_.output_height) {
            // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the
            // row.
            JSAMPROW row = pixels + std::size_t{cinfo_.output_scanline} * out.width * 4;
            jpeg_read_scanlines(&cinfo_, &row, 1);
        }
        jpeg_finish_decompress(&cinfo_);
        return true;
    }

    // Rounds up as libjpeg does, or decode_raw would refuse the result: 1001 pixels at 1/8 give
    // 126.
    PictureSize scaled(unsigned eighths) const {
        return {(size_.width * eighths + 7) / 8, (size_.height * eighths + 7) / 8};
    }
    // Tries the smallest scale first: for 1600 pixels and 700 wanted, 3/8 gives 600 and 4/8 gives
    // 800, so 4 is taken. A wish larger than the picture ends at 8, the full size.
    unsigned eighths_for(PictureSize wanted) const {
        for (unsigned n = 1; n < 8; ++n) {
            const PictureSize s = scaled(n);
            if (s.width >= wanted.width && s.height >= wanted.height) return n;
        }
        return 8;
    }

    FilePtr file_;
    jpeg_decompress_struct cinfo_{};
    JpegErrors errors_{};
    jpeg_progress_mgr progress_{};
    bool created_ = false;
    bool multiple_scans_ = false;
    std::uint64_t coefficient_bytes_ = 0;
};

// A reader whose header fails is destroyed on return, which also closes the stream.
Result<std::unique_ptr<PictureReader>> read_header(FilePtr file, PictureFormat format) {
    if (format == PictureFormat::Png) {
        auto reader = std::make_unique<PngReader>(std::move(file));
        GF_TRY_VOID(reader->read_header());
        return std::unique_ptr<PictureReader>(std::move(reader));
    }
    auto reader = std::make_unique<JpegReader>(std::move(file));
    GF_TRY_VOID(reader->read_header());
    return std::unique_ptr<PictureReader>(std::move(reader));
}

}  // namespace

std::optional<PictureFormat> picture_format_of(std::span<const std::uint8_t> head) {
    if (starts_with(head, kPngMagic)) return PictureFormat::Png;
    if (starts_with(head, kJpegMagic)) return PictureFormat::Jpeg;
    return std::nullopt;
}

Result<std::unique_ptr<PictureReader>> PictureReader::open(int fd, PictureFormat format) {
    GF_TRY(FilePtr file, open_stream(fd));
    return read_header(std::move(file), format);
}

Result<std::unique_ptr<PictureReader>> PictureReader::open(std::span<const std::uint8_t> data, PictureFormat format) {
    // fmemopen may refuse a length of 0, which would be reported as an I/O error instead of a
    // wrong format.
    if (data.empty()) return Error::message(format == PictureFormat::Png ? "not a PNG picture" : "not a JPEG picture");
    GF_TRY(FilePtr file, open_memory_stream(data));
    return read_header(std::move(file), format);
}

}  // namespace glimmerframe
