/*
 * Encodes small pictures in memory, patches the size fields of finished PNG and JPEG data, and
 * writes large single-colour files row by row. The patchers work in place on vectors such as the
 * encoders return and leave the compressed data alone, so the header and the pixels then disagree.
 * write_bytes puts such a vector on disk. Failures are thrown as std::runtime_error, except that
 * libjpeg's default error handler in write_grey_jpeg ends the process.
 */
#include "helpers/picture_files.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

namespace glimmerframe::testing {

std::vector<uint8_t> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                bool gray) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    std::vector<uint8_t> pixels = rgba;
    // Packs one byte per pixel by taking each red value: pixel 3 comes from byte 12. rgba must
    // hold width * height * 4 bytes in either mode.
    if (gray) {
        image.format = PNG_FORMAT_GRAY;
        pixels.resize(static_cast<size_t>(width) * height);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = rgba[i * 4];
    } else {
        image.format = PNG_FORMAT_RGBA;
    }
    png_alloc_size_t size = 0;
    // With no buffer, libpng only works out the size. The second call writes the file and updates
    // size to the bytes used, hence the resize.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error(image.message);
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
        throw std::runtime_error(image.message);
    out.resize(size);
    return out;
}

std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                 int quality, bool progressive) {
    tjhandle h = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows. With buf null the library allocates the output, so
    // it is copied and released with tjFree before any throw.
    int rc = tjCompress2(h, rgba.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBA,
                         &buf, &size, TJSAMP_444, quality, progressive ? TJFLAG_PROGRESSIVE : 0);
    std::vector<uint8_t> out;
    if (rc == 0) out.assign(buf, buf + size);
    tjFree(buf);
    tjDestroy(h);
    if (rc != 0) throw std::runtime_error("JPEG encoding failed");
    return out;
}

static void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// 33 bytes are the signature (8), length (4), type (4), IHDR data (13) and CRC (4), so the check
// covers every offset written below.
void set_png_size(std::vector<uint8_t>& png, uint32_t width, uint32_t height) {
    // Signature (8), IHDR length (4), "IHDR" (4), width, height, ..., CRC.
    if (png.size() < 33 || std::memcmp(&png[12], "IHDR", 4) != 0) throw std::runtime_error("no IHDR");
    put_be32(&png[16], width);
    put_be32(&png[20], height);
    // The CRC covers the type and data, 4 + 13 = 17 bytes from offset 12, and is stored right
    // after them at 29. With a stale CRC a reader would reject the header before acting on the new
    // size.
    put_be32(&png[29], static_cast<uint32_t>(crc32(0, &png[12], 17)));
}

void set_jpeg_size(std::vector<uint8_t>& jpeg, uint16_t width, uint16_t height) {
    // Walks the segments from just after the two-byte start-of-image marker until a baseline,
    // extended or progressive frame header (0xc0 to 0xc2).
    for (size_t i = 2; i + 9 < jpeg.size();) {
        if (jpeg[i] != 0xff) throw std::runtime_error("bad JPEG marker");
        uint8_t marker = jpeg[i + 1];
        size_t length = (size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
        if (marker >= 0xc0 && marker <= 0xc2) {
            // Marker, length and the precision byte take five bytes; JPEG then stores the height
            // before the width.
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            return;
        }
        // The length counts its own two bytes but not the marker: a segment at offset 2 with
        // length 16 leads to offset 20.
        i += 2 + length;
    }
    throw std::runtime_error("no start of frame");
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_black_png(const std::string& path, uint32_t width, uint32_t height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in any later png call
    // ends up in this cleanup. If either create call failed, info is null and setjmp is not
    // reached.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("PNG encoding failed");
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(width) * 3, 0);
    // The same zeroed row is passed each time, so memory grows with the width but not the height.
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose writes out what stdio still buffers, so a full disk may show up only here.
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

void write_grey_jpeg(const std::string& path, uint32_t width, uint32_t height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);  // errors exit: fine for fixtures
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs the input colour space set first, and must come before jpeg_set_quality, whose tables
    // it would overwrite.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 50, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3, 128);
    // libjpeg advances next_scanline itself as it accepts rows.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace glimmerframe::testing
