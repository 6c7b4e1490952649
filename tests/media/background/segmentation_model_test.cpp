// The built-in segmentation model on a real photo, and the mask
// post-processing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/background/model.h"
#include "media/background/processor.h"

namespace glimmerframe {
namespace {

// Checks use EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
// void. A wrong size is therefore reported while reading goes on, and the buffer follows the
// header's size, not the wanted one.
std::vector<std::uint8_t> read_ppm_rgb(const std::string& path, int want_w, int want_h) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    // Extraction stops right after the last digit of maxval. One whitespace byte still stands
    // before the pixels; left unread, it would shift every channel by one byte.
    in.get();
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(w, want_w);
    EXPECT_EQ(h, want_h);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    // Reading exactly the remaining bytes does not set end-of-file, so good() fails only on a
    // missing, short or unreadable file.
    EXPECT_TRUE(in.good()) << path;
    return rgb;
}

// Mean of mask bytes over a rectangle, as a fraction of 255.
double mean_over(const std::vector<std::uint8_t>& mask, int x0, int y0, int x1, int y1) {
    // The rectangle is half-open: x1 and y1 are excluded, so (0, 0, 40, 70) covers 40 * 70 = 2800
    // cells. It must hold at least one cell, since n is the divisor.
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x, ++n) sum += mask[static_cast<std::size_t>(y) * kModelWidth + x];
    return sum / n / 255.0;
}

TEST(SegmentationModel, FindsThePersonInARealPhoto) {
    auto model = load_segmentation_model();
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    auto rgb = read_ppm_rgb(std::string(GF_SOURCE_DIR) + "/tests/fixtures/astronaut-256x144.ppm",
                            256, 144);
    SegmentationShared shared;
    auto mask = segment_frame(*model, rgb, shared);
    ASSERT_TRUE(mask.ok()) << mask.error().to_string();
    ASSERT_EQ(mask->size(), kModelCells);
    // Regions picked from the photo: her face and chest; the flag on the
    // left and the wall and model shuttle on the right.
    EXPECT_GT(mean_over(*mask, 90, 20, 135, 75), 0.9);
    EXPECT_GT(mean_over(*mask, 70, 100, 160, 144), 0.9);
    EXPECT_LT(mean_over(*mask, 0, 0, 40, 70), 0.1);
    EXPECT_LT(mean_over(*mask, 165, 0, 256, 70), 0.1);
}

// The converted network, as the library runs it, against a NumPy run of the
// original TensorFlow Lite graph (tools/tflite_reference.py) on the same
// photo. A wrong padding or resize rule in the conversion moves several
// percent of the cells by far more than this.
TEST(SegmentationModel, MatchesTheOriginalGraph) {
    auto model = load_segmentation_model();
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    const std::string dir = std::string(GF_SOURCE_DIR) + "/tests/fixtures/";
    auto rgb = read_ppm_rgb(dir + "astronaut-256x144.ppm", 256, 144);
    std::vector<float> reference(kModelCells);
    std::ifstream in(dir + "astronaut-256x144.reference.f32", std::ios::binary);
    // The fixture is raw floats with no header, in the machine's own byte order: 36864 values of 4
    // bytes, 147456 in all.
    in.read(reinterpret_cast<char*>(reference.data()),
            static_cast<std::streamsize>(reference.size() * sizeof(float)));
    ASSERT_TRUE(in.good());

    auto out = model->infer(rgb);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_EQ(out->size(), kModelCells);
    double worst = 0;
    // Tracks the largest single difference instead of a mean, so a few bad cells cannot hide among
    // many good ones.
    for (std::size_t i = 0; i < kModelCells; ++i)
        worst = std::max(worst, std::abs(double((*out)[i]) - reference[i]));
    EXPECT_LT(worst, 1e-3);
    std::printf("largest difference from the original graph: %.2g\n", worst);
}

TEST(SegmentationModel, RefusesBrokenModelsAndWrongInput) {
    const unsigned char junk[] = {0x08, 0x07, 0x12, 0x03, 'a', 'b'};
    auto broken = load_segmentation_model_from(junk);
    ASSERT_FALSE(broken.ok());
    // Compares just the first entry of the error chain, so the wording of any further entries may
    // change freely.
    EXPECT_EQ(broken.error().chain().front(), "reading the segmentation model");

    auto model = load_segmentation_model();
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    SegmentationShared shared;
    // One byte short of 256 * 144 * 3 = 110592, the smallest shortfall a length check has to
    // catch.
    std::vector<std::uint8_t> short_input(kModelInputBytes - 1, 100);
    auto result = segment_frame(*model, short_input, shared);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "segmenter input is 110591 bytes, expected 110592");
}

// Linux lists one directory per live thread of the process here, and the iterator leaves out "."
// and "..", so the entry count is the thread count.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The model thread must do its inference alone: a worker pool beside it
// costs a core for 30 masks a second, most of it spinning.
TEST(SegmentationModel, RunsOnTheCallingThreadAlone) {
    // Counted before loading, so threads started by either the load or the inference and still
    // alive at the end show up in the difference.
    const std::size_t before = thread_count();
    auto model = load_segmentation_model();
    ASSERT_TRUE(model.ok()) << model.error().to_string();
    std::vector<std::uint8_t> rgb(kModelInputBytes);
    // A repeatable pattern with values from 0 to 250; for example, i = 7 gives 259 % 251 = 8.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 37 % 251);
    for (int run = 0; run < 3; ++run) ASSERT_TRUE(model->infer(rgb).ok());
    EXPECT_LE(thread_count(), before);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct MaskCase {
    const char* name;
    float everywhere;      // network output in every cell
    // An int, so that -1 can stand beside the byte values 0 to 255.
    int previous;          // previous mask value everywhere, -1 for none
    int expected;          // every output byte
};

// A uniform output stays uniform under the neighbourhood mean, so these cases isolate clamping,
// rounding and blending. For the last one, 0.2 gives 51, and its mean with a previous 0 is 25.5,
// rounded up to 26.
TEST(FinishMask, UniformOutputs) {
    const MaskCase cases[] = {
        {"one is person", 1.0f, -1, 255},
        {"zero is background", 0.0f, -1, 0},
        {"NaN counts as zero", kNaN, -1, 0},
        {"above one clamps", 7.5f, -1, 255},
        {"below zero clamps", -3.0f, -1, 0},
        {"half rounds to nearest", 0.5f, -1, 128},  // 127.5
        {"blend with previous rounds half up", 0.0f, 255, 128},
        {"blend of equal values", 1.0f, 255, 255},
        {"blend with background", 0.2f, 0, 26},  // 25.5
    };
    for (const auto& c : cases) {
        std::vector<float> out(kModelCells, c.everywhere);
        PersonMask previous;
        // Width and height keep their defaults, which must match the model's grid: a previous mask
        // of another shape is ignored, and the blend cases would then fail.
        if (c.previous >= 0) previous.bytes.assign(kModelCells, static_cast<std::uint8_t>(c.previous));
        auto mask = finish_mask(out, c.previous >= 0 ? &previous : nullptr);
        ASSERT_TRUE(mask.ok()) << c.name;
        ASSERT_EQ(mask->size(), kModelCells);
        EXPECT_EQ(std::count(mask->begin(), mask->end(), c.expected), long(kModelCells)) << c.name;
    }
}

TEST(FinishMask, PreviousMaskOfTheWrongShapeIsIgnored) {
    std::vector<float> out(kModelCells, 0.0f);
    PersonMask short_mask;
    short_mask.bytes.assign(kModelCells - 1, 255);
    PersonMask wrong_size;
    wrong_size.bytes.assign(kModelCells, 255);
    // 128 * 288 is also 36864, so the byte count looks right and only the dimensions reveal the
    // mismatch. Were either mask blended in, the zeros would come out as 128.
    wrong_size.width = 128;
    wrong_size.height = 288;
    for (const PersonMask* previous : {&short_mask, &wrong_size}) {
        auto mask = finish_mask(out, previous);
        ASSERT_TRUE(mask.ok());
        EXPECT_EQ(std::count(mask->begin(), mask->end(), 0), long(kModelCells));
    }
}

// Each output cell is the mean of a 3 x 3 box, so a lone 1.0 adds 255 / 9 = 28.3, stored as 28, to
// every box that contains it.
TEST(FinishMask, BoxSpreadsOneCellWithReplicatedEdges) {
    auto at = [](const std::vector<std::uint8_t>& m, int x, int y) { return int(m[y * kModelWidth + x]); };
    std::vector<float> out(kModelCells, 0.0f);
    out[50 * kModelWidth + 100] = 1.0f;
    auto inner = finish_mask(out, nullptr);
    ASSERT_TRUE(inner.ok());
    long nonzero = 0;
    for (int y = 0; y < int(kModelHeight); ++y)
        for (int x = 0; x < int(kModelWidth); ++x) {
            bool near = std::abs(x - 100) <= 1 && std::abs(y - 50) <= 1;
            EXPECT_EQ(at(*inner, x, y), near ? 28 : 0) << x << "," << y;
            nonzero += at(*inner, x, y) != 0;
        }
    EXPECT_EQ(nonzero, 9);

    // Clears the centre cell so that only the two corners contribute.
    std::fill(out.begin(), out.end(), 0.0f);
    out[0] = 1.0f;                      // top-left corner
    out[kModelCells - 1] = 1.0f;        // bottom-right corner
    auto corner = finish_mask(out, nullptr);
    ASSERT_TRUE(corner.ok());
    // Replicating the edges repeats the corner cell in its own box: 4 * 255 / 9 = 113.3 gives 113.
    // One step along the edge it counts twice, and 56.7 rounds to 57.
    EXPECT_EQ(at(*corner, 0, 0), 113);  // counted four times
    EXPECT_EQ(at(*corner, 1, 0), 57);   // twice
    EXPECT_EQ(at(*corner, 1, 1), 28);   // once
    EXPECT_EQ(at(*corner, 255, 143), 113);
}

TEST(FinishMask, WrongOutputLengthIsAnError) {
    // One value too many, where the input test above is one byte short.
    std::vector<float> out(kModelCells + 1, 1.0f);
    auto mask = finish_mask(out, nullptr);
    ASSERT_FALSE(mask.ok());
    EXPECT_EQ(mask.error().to_string(), "segmenter output has 36865 values, expected 36864");
}

}  // namespace
}  // namespace glimmerframe
