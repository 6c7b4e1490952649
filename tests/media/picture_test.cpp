// PNG and JPEG reading with the size limits checked from the header.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/log_capture.h"
#include "helpers/picture_files.h"
#include "media/picture.h"
#include "media/picture_reader.h"

namespace glimmerframe {
namespace {

using testing::encode_jpeg;
using testing::encode_png;

// Known pixels are encoded in memory, sometimes with the header's size rewritten or the end cut
// off, and read back to check pixels, sizes, errors and warnings. Flat-coloured RGBA input comes
// from solid(), so an expected result is another call with the same or known colours. The tests
// enter at decode_picture for bytes, read_picture_file for a path, or PictureReader for an open
// descriptor, where the size and memory can be asked for before decoding. Tests that need files
// use a temporary directory named after the process and remove it on their last line.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    std::vector<uint8_t> px;
    // The count is a 32-bit product; the largest picture made here, 1920 x 1080, has 2,073,600
    // pixels and fits easily.
    for (uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, a});
    return px;
}

TEST(Picture, DecodesPngAndJpeg) {
    // Colour under a transparent pixel is kept, not premultiplied away.
    const std::vector<uint8_t> rgba = {10, 20, 30, 255, 200, 100, 50, 0, 0, 0, 0, 128,
                                       255, 255, 255, 255, 1, 2, 3, 4, 90, 80, 70, 60};
    // Three by two rather than square, so swapped sides would show. PNG is lossless, so all 24
    // bytes must come back exactly.
    auto png = decode_picture(encode_png(rgba, 3, 2));
    ASSERT_TRUE(png.ok()) << png.error().to_string();
    EXPECT_EQ(png->width, 3u);
    EXPECT_EQ(png->height, 2u);
    EXPECT_EQ(png->rgba, rgba);

    // Only red is set in the input, yet 77 is expected in all three colours: the file carries one
    // grey sample per pixel and decoding has to spread it over R, G and B, with alpha 255.
    auto gray = decode_picture(encode_png(solid(2, 2, 77, 0, 0), 2, 2, /*gray=*/true));
    ASSERT_TRUE(gray.ok()) << gray.error().to_string();
    EXPECT_EQ(gray->rgba, solid(2, 2, 77, 77, 77));

    auto jpeg = decode_picture(encode_jpeg(solid(16, 8, 200, 40, 90), 16, 8));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().to_string();
    ASSERT_EQ(jpeg->width, 16u);
    ASSERT_EQ(jpeg->height, 8u);
    // Fatal on a mismatch, because the loop below reads four bytes at each step and relies on the
    // length being a multiple of four.
    ASSERT_EQ(jpeg->rgba.size(), 16u * 8 * 4);
    for (size_t i = 0; i < jpeg->rgba.size(); i += 4) {
        EXPECT_NEAR(jpeg->rgba[i], 200, 3);
        EXPECT_NEAR(jpeg->rgba[i + 1], 40, 3);
        EXPECT_NEAR(jpeg->rgba[i + 2], 90, 3);
        // JPEG has no alpha channel, so this byte is filled in by the decoder and must be exact,
        // while the lossy colours get a tolerance of 3.
        EXPECT_EQ(jpeg->rgba[i + 3], 255);
    }
}

// Headers that claim more than the file holds: the limit must be the error,
// so it was checked before any decoding (which would fail differently, or
// allocate gigabytes first).
TEST(Picture, LimitsComeFromTheHeaderBeforeDecoding) {
    struct Case {
        const char* name;
        bool png;
        uint32_t width, height;
        // Matched as a substring, so a row may give the full message with its numbers or just the
        // part that matters.
        const char* error;
        // The default lets the other rows leave this out; PNG rows never use it.
        bool progressive = false;
    };
    // Two limits are in play. 12001 breaks the side limit by one pixel. 11000 x 11000 passes that
    // one, but at 4 bytes a pixel needs 484,000,000 bytes. The progressive row would pass as plain
    // RGBA with 400,000,000 bytes; its 1,000,000,000 is 10 bytes a pixel, which matches 4 for RGBA
    // plus three 16-bit coefficients.
    const Case cases[] = {
        {"png too wide", true, 12001, 1, "picture is 12001 x 1 pixels, larger than the limit of 12000 x 12000"},
        {"png too tall", true, 1, 12001, "larger than the limit"},
        {"png huge", true, 1000000, 1000000, "larger than the limit"},
        {"png over the memory limit", true, 11000, 11000,
         "picture of 11000 x 11000 pixels needs 484000000 bytes, more than the limit of 419430400"},
        {"jpeg too wide", false, 13000, 8, "picture is 13000 x 8 pixels, larger than the limit"},
        {"jpeg too tall", false, 8, 12001, "larger than the limit"},
        // Within the pixel limit, but its coefficients are held at once.
        {"progressive jpeg over the memory limit", false, 10000, 10000,
         "progressive picture of 10000 x 10000 pixels needs 1000000000 bytes to decode, more than the limit of "
         "419430400",
         true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> file;
        if (c.png) {
            file = encode_png(solid(1, 1, 1, 2, 3), 1, 1);
            // The file still holds the data of a single pixel; only the size it claims is changed.
            testing::set_png_size(file, c.width, c.height);
        } else {
            file = encode_jpeg(solid(8, 8, 1, 2, 3), 8, 8, 95, c.progressive);
            // JPEG stores each side in 16 bits, hence the casts. The JPEG rows stay at 13000 or
            // less, so nothing is cut off; a row with a side above 65535 would silently test
            // another size.
            testing::set_jpeg_size(file, static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height));
        }
        auto picture = decode_picture(file);
        ASSERT_FALSE(picture.ok()) << c.name;
        EXPECT_NE(picture.error().to_string().find(c.error), std::string::npos)
            << c.name << ": " << picture.error().to_string();
    }

    // At the limit the header passes and the lie is found by the decoder.
    auto file = encode_png(solid(1, 1, 1, 2, 3), 1, 1);
    // The side limit is inclusive: 12000 must not be refused for its size, and 48,000 bytes are
    // far below the memory limit. The error therefore must not mention a limit.
    testing::set_png_size(file, 12000, 1);
    auto at_limit = decode_picture(file);
    ASSERT_FALSE(at_limit.ok());
    EXPECT_EQ(at_limit.error().to_string().find("limit"), std::string::npos) << at_limit.error().to_string();

    // 5 x 1 needs 20 bytes and 4 x 4 needs 64, both well under 1024, so the width alone decides
    // between these two results.
    PictureLimits small{4, 4, 1024};
    EXPECT_FALSE(decode_picture(encode_png(solid(5, 1, 0, 0, 0), 5, 1), small).ok());
    EXPECT_TRUE(decode_picture(encode_png(solid(4, 4, 0, 0, 0), 4, 4), small).ok());
}

TEST(Picture, FilesAndBadContent) {
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("gf-picture-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto good = (dir / "a picture.png").string();
    testing::write_bytes(good, encode_png(solid(2, 3, 9, 8, 7), 2, 3));
    auto read = read_picture_file(good);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->rgba, solid(2, 3, 9, 8, 7));

    auto missing = read_picture_file((dir / "missing.png").string());
    ASSERT_FALSE(missing.ok());
    // The system's error number has to survive in the error, not just a message.
    EXPECT_EQ(missing.error().errnum(), ENOENT);
    EXPECT_FALSE(read_picture_file(dir.string()).ok());

    // The name ends in .png but the bytes do not match, so this message shows that the content
    // decides, not the extension.
    const auto text = (dir / "notes.png").string();
    testing::write_bytes(text, {'h', 'e', 'l', 'l', 'o'});
    auto not_picture = read_picture_file(text);
    ASSERT_FALSE(not_picture.ok());
    EXPECT_EQ(not_picture.error().to_string(), "not a PNG or JPEG picture");

    auto truncated = encode_png(solid(64, 64, 1, 2, 3), 64, 64);
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(decode_picture(truncated).ok());
    // A JPEG cut short gives the part decoded, with a warning.
    testing::LogCapture log;
    std::vector<uint8_t> noise(256 * 256 * 4);
    // Repeatable noise from bits 13 to 20 of the product, for example 0 for i = 0 and 187 for i =
    // 1. Noise compresses badly, so half of the file still reaches well into the image data; a
    // flat picture could leave little beyond the headers.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    auto cut = encode_jpeg(noise, 256, 256);
    cut.resize(cut.size() / 2);
    EXPECT_TRUE(decode_picture(cut).ok());
    EXPECT_TRUE(log.contains("JPEG picture is damaged")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(decode_picture(encode_jpeg(solid(64, 64, 1, 2, 3), 64, 64)).ok());
    // The count covers both decodes since the capture began, so the intact picture must not have
    // added a second warning.
    EXPECT_EQ(log.count("JPEG picture is damaged"), 1u);
    EXPECT_FALSE(decode_picture({}).ok());
    std::filesystem::remove_all(dir);
}

// The reader tells the decoded size and its memory from the header; JPEG
// decodes straight to the smallest eighth that still covers the wanted size.
TEST(Picture, ReaderDecodesNoLargerThanNeeded) {
    const auto dir = std::filesystem::temp_directory_path() / ("gf-reader-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Writes the bytes and returns a fresh descriptor at the start of the file. It is handed
    // straight to PictureReader::open, and the test does not close it itself.
    auto file = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        testing::write_bytes((dir / name).string(), bytes);
        return ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    };
    const auto pixels = solid(1920, 1080, 200, 10, 10);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        PictureFormat format;
        // For 320 x 180 from 1920 x 1080, one eighth gives 240 x 135, which is too small, so two
        // eighths are used: 480 x 270. Asking for 240 x 135 hits one eighth exactly. A wanted size
        // above the source gives the source size, and PNG is decoded whole.
        PictureSize wanted, decoded;
        bool coefficients;  // the whole picture's coefficients are kept meanwhile
        int red;
    } cases[] = {
        {"baseline.jpg", encode_jpeg(pixels, 1920, 1080), PictureFormat::Jpeg, {320, 180}, {480, 270}, false, 200},
        {"progressive.jpg", encode_jpeg(pixels, 1920, 1080, 95, true), PictureFormat::Jpeg, {320, 180}, {480, 270},
         true, 200},
        {"exact eighth.jpg", encode_jpeg(pixels, 1920, 1080), PictureFormat::Jpeg, {240, 135}, {240, 135}, false,
         200},
        {"enlarged.jpg", encode_jpeg(solid(100, 50, 90, 2, 3), 100, 50), PictureFormat::Jpeg, {320, 160}, {100, 50},
         false, 90},
        {"whole.png", encode_png(solid(640, 360, 1, 2, 3), 640, 360), PictureFormat::Png, {320, 180}, {640, 360},
         false, 1},
    };
    for (auto& c : cases) {
        auto reader = PictureReader::open(file(c.name, c.bytes), c.format);
        ASSERT_TRUE(reader.ok()) << c.name << ": " << reader.error().to_string();
        EXPECT_EQ((*reader)->decoded_size(c.wanted).width, c.decoded.width) << c.name;
        EXPECT_EQ((*reader)->decoded_size(c.wanted).height, c.decoded.height) << c.name;
        const uint64_t pixel_bytes = c.decoded.width * c.decoded.height * 4;
        const uint64_t full_coefficients = 1920ull * 1080 * 3 * 2;  // 4:4:4, 16 bits each
        // The coefficients count at full size, 12,441,600 bytes, even though the output is scaled
        // down to 518,400. The other rows must stay within 1 MiB of their pixels, which leaves no
        // room for such a buffer.
        EXPECT_GE((*reader)->decode_bytes(c.wanted), pixel_bytes + (c.coefficients ? full_coefficients : 0)) << c.name;
        if (!c.coefficients) {
            EXPECT_LT((*reader)->decode_bytes(c.wanted), pixel_bytes + (1u << 20)) << c.name;
        }
        auto picture = (*reader)->decode(c.wanted);
        ASSERT_TRUE(picture.ok()) << c.name << ": " << picture.error().to_string();
        EXPECT_EQ(picture->width, c.decoded.width) << c.name;
        EXPECT_EQ(picture->height, c.decoded.height) << c.name;
        ASSERT_EQ(picture->rgba.size(), pixel_bytes) << c.name;
        // Half the buffer plus 4 is the red byte of a pixel near the middle of the picture: for
        // 480 x 270, offset 259,200 starts row 135 and the 4 moves to its second pixel. Plus 7 is
        // that pixel's alpha.
        EXPECT_NEAR(picture->rgba[pixel_bytes / 2 + 4], c.red, 6) << c.name;
        EXPECT_EQ(picture->rgba[pixel_bytes / 2 + 7], 255) << c.name;
    }
    // The content must be what the caller says; a PNG cut short fails.
    EXPECT_FALSE(PictureReader::open(file("png.jpg", cases[4].bytes), PictureFormat::Jpeg).ok());
    // The reader gets only a descriptor and the stated format, so the mismatch must be found in
    // the bytes.
    EXPECT_FALSE(PictureReader::open(file("jpeg.png", cases[0].bytes), PictureFormat::Png).ok());
    auto cut = cases[4].bytes;
    cut.resize(cut.size() / 2);
    // Opening must still succeed, since the header is in the half that was kept; the missing data
    // shows only on decoding.
    auto short_png = PictureReader::open(file("short.png", cut), PictureFormat::Png);
    ASSERT_TRUE(short_png.ok());
    EXPECT_FALSE((*short_png)->decode({320, 180}).ok());
    std::filesystem::remove_all(dir);
}

TEST(Picture, ShrinkAveragesAreas) {
    Picture p;
    p.width = 4;
    p.height = 2;
    // Left 2x2 block: 0 and 100 in red; right block: all 40.
    p.rgba = {0,   0, 0, 255, 100, 0, 0, 255, 40, 0, 0, 255, 40, 0, 0, 255,
              100, 0, 0, 255, 0,   0, 0, 255, 40, 0, 0, 255, 40, 0, 0, 255};
    // Each output pixel covers a 2 x 2 block: (0 + 100 + 100 + 0) / 4 = 50 on the left. Picking a
    // single source pixel would give 0 or 100 instead.
    auto small = shrink_picture(p, 2, 1);
    ASSERT_EQ(small.width, 2u);
    ASSERT_EQ(small.height, 1u);
    EXPECT_EQ(small.rgba, (std::vector<uint8_t>{50, 0, 0, 255, 40, 0, 0, 255}));
}

}  // namespace
}  // namespace glimmerframe
