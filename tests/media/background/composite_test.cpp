#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "media/background/composite.h"
#include "media/background/picture_frame.h"
#include "helpers/pixel_fixtures.h"

using namespace glimmerframe;
using glimmerframe::testing::blob_mask;
using glimmerframe::testing::patterned_yuy2;
using glimmerframe::testing::sha256_hex;

namespace {

std::vector<uint8_t> uniform_yuy2(uint64_t width, uint64_t height, uint8_t y, uint8_t u,
                                  uint8_t v) {
    std::vector<uint8_t> f(2 * width * height);
    for (uint64_t row = 0; row < height; ++row) {
        for (uint64_t x = 0; x < width; ++x) {
            uint8_t* p = f.data() + row * 2 * width + 2 * x;
            p[0] = y;
            p[1] = x % 2 == 0 ? u : v;
        }
    }
    return f;
}

std::vector<uint8_t> rgba(std::initializer_list<std::array<uint8_t, 3>> pixels, uint8_t alpha = 255) {
    std::vector<uint8_t> out;
    for (const auto& p : pixels) out.insert(out.end(), {p[0], p[1], p[2], alpha});
    return out;
}

constexpr std::array<uint8_t, 3> kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{255, 0, 0};

}  // namespace

TEST(ScaleTapsTest, CentresAlignedAndEdgesClamped) {
    struct Case {
        uint64_t n, m, i;
        ScaleTap want;
    };
    const Case cases[] = {
        {4, 2, 0, {0, 1, 128}},      // shrinking by 2: between the two cells
        {4, 2, 1, {2, 3, 128}},
        {2, 4, 0, {0, 1, 0}},        // left of the first centre: clamped to it
        {2, 4, 1, {0, 1, 64}},
        {2, 4, 3, {1, 1, 0}},        // right of the last centre: clamped
        {256, 1920, 0, {0, 1, 0}},
        {256, 1920, 1919, {255, 255, 0}},
        {144, 1080, 540, {71, 72, 145}},
        {1, 5, 2, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<ScaleTap> taps;
        build_scale_taps(c.n, c.m, taps);
        ASSERT_EQ(taps.size(), c.m);
        EXPECT_EQ(taps[c.i].first, c.want.first) << c.n << "->" << c.m << " cell " << c.i;
        EXPECT_EQ(taps[c.i].second, c.want.second) << c.n << "->" << c.m << " cell " << c.i;
        EXPECT_EQ(taps[c.i].weight, c.want.weight) << c.n << "->" << c.m << " cell " << c.i;
    }
    std::vector<ScaleTap> taps(3);
    build_scale_taps(0, 3, taps);
    EXPECT_TRUE(taps.empty());
}

TEST(MaskCurveTest, SmoothstepBetweenCutOffs) {
    const auto& curve = mask_curve();
    for (int v = 0; v <= 54; ++v) EXPECT_EQ(curve[v], 0) << v;
    for (int v = 201; v <= 255; ++v) EXPECT_EQ(curve[v], 255) << v;
    EXPECT_EQ(curve[55], 1);
    EXPECT_EQ(curve[128], 129);
    EXPECT_EQ(curve[200], 254);
    for (int v = 1; v < 256; ++v) EXPECT_LE(curve[v - 1], curve[v]) << v;
}

TEST(BlurKernelTest, RadiusFromStrength) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float strength;
        uint32_t radius, length, reciprocal;
    };
    const Case cases[] = {
        {0.0f, 1, 3, 21845},  {1.0f, 11, 23, 2849}, {0.25f, 4, 9, 7282}, {0.6f, 7, 15, 4369},
        {nan, 1, 3, 21845},   {-2.0f, 1, 3, 21845}, {7.0f, 11, 23, 2849}, {inf, 11, 23, 2849},
        {0.05f, 2, 5, 13107},
    };
    for (const auto& c : cases) {
        BoxKernel k = blur_kernel(c.strength);
        EXPECT_EQ(k.radius, c.radius) << c.strength;
        EXPECT_EQ(k.length, c.length) << c.strength;
        EXPECT_EQ(k.reciprocal, c.reciprocal) << c.strength;
    }
}

TEST(ScaleMaskTest, UniformMasksGoThroughTheCurve) {
    // Odd sizes and a downscale as well as the usual upscale.
    struct Case {
        uint8_t cell, want;
    };
    const Case cases[] = {{255, 255}, {0, 0}, {54, 0}, {55, 1}, {128, 129}, {201, 255}};
    const std::pair<uint64_t, uint64_t> sizes[] = {{1920, 1080}, {37, 21}, {1, 1}, {100, 50}};
    CompositeScratch scratch;
    for (const auto& c : cases) {
        std::vector<uint8_t> mask(256 * 144, c.cell);
        for (auto [w, h] : sizes) {
            std::vector<uint8_t> out(w * h, 77);
            ASSERT_TRUE(scale_mask(mask, 256, 144, w, h, out, scratch));
            EXPECT_EQ(std::count(out.begin(), out.end(), c.want), static_cast<long>(w * h))
                << int(c.cell) << " at " << w << "x" << h;
        }
    }
}

TEST(ScaleMaskTest, InterpolatesBetweenCellCentres) {
    // Two cells side by side, 0 and 255, stretched to 8 columns: the taps
    // give weights 0, 0, 32, 96, 160, 224, 0 (clamped), 0, so the values
    // 0, 0, 32, 96, 159, 223, 255, 255 go through the curve.
    const std::vector<uint8_t> mask{0, 255};
    std::vector<uint8_t> out(8);
    CompositeScratch scratch;
    ASSERT_TRUE(scale_mask(mask, 2, 1, 8, 1, out, scratch));
    const auto& c = mask_curve();
    const std::vector<uint8_t> want{0, 0, c[32], c[96], c[159], c[223], 255, 255};
    EXPECT_EQ(out, want);
}

// Runs whose cells all sit on one side of the curve's cut-offs are filled
// without interpolating; cells just either side of 54 and 201, in blocks
// that end inside and across runs, must still come out as the plain
// two-step interpolation and curve give them.
TEST(ScaleMaskTest, SameBytesAsThePlainInterpolation) {
    const uint8_t levels[] = {0, 54, 55, 200, 201, 255};
    const std::pair<uint64_t, uint64_t> sizes[] = {{1920, 1080}, {1283, 37}, {130, 70}, {64, 36}, {63, 5}, {1, 1}};
    const auto& curve = mask_curve();
    CompositeScratch scratch;
    for (int pattern = 0; pattern < 3; ++pattern) {
        std::vector<uint8_t> mask(256 * 144);
        for (size_t y = 0; y < 144; ++y)
            for (size_t x = 0; x < 256; ++x) {
                // 0: blocks of 9 x 5 cells; 1: one-sided blocks with a stray
                // cell just over the line; 2: a cut-off level next to a plain one.
                const size_t block = (x / 9 + 3 * (y / 5)) % 6;
                uint8_t v = levels[block];
                if (pattern == 1) v = (x / 23 + y / 7) % 2 ? 0 : 255;
                if (pattern == 1 && x % 37 == 5 && y % 11 == 3) v = v == 0 ? 55 : 200;
                if (pattern == 2) v = x < 128 ? levels[(y / 12) % 6] : (y % 2 ? 0 : 255);
                mask[y * 256 + x] = v;
            }
        for (auto [w, h] : sizes) {
            std::vector<ScaleTap> cols, rows;
            build_scale_taps(256, w, cols);
            build_scale_taps(144, h, rows);
            std::vector<uint8_t> want(w * h);
            for (uint64_t y = 0; y < h; ++y) {
                auto across = [&](uint32_t r, uint64_t x) {
                    const uint8_t* m = mask.data() + r * 256;
                    return (256 - cols[x].weight) * m[cols[x].first] + cols[x].weight * m[cols[x].second];
                };
                for (uint64_t x = 0; x < w; ++x) {
                    const uint32_t f = rows[y].weight;
                    const uint32_t v = ((256 - f) * across(rows[y].first, x) + f * across(rows[y].second, x) + 32768) >> 16;
                    want[y * w + x] = curve[v];
                }
            }
            std::vector<uint8_t> out(w * h, 77);
            ASSERT_TRUE(scale_mask(mask, 256, 144, w, h, out, scratch));
            EXPECT_EQ(out, want) << "pattern " << pattern << " at " << w << "x" << h;
        }
    }
}

TEST(ScaleMaskTest, RefusesBadSizesWithoutTouchingTheOutput) {
    CompositeScratch scratch;
    std::vector<uint8_t> mask(256 * 144, 255);
    std::vector<uint8_t> out(64 * 36, 9);
    const std::vector<uint8_t> untouched = out;
    EXPECT_FALSE(scale_mask(std::span(mask).first(256 * 144 - 1), 256, 144, 64, 36, out, scratch));
    EXPECT_FALSE(scale_mask(mask, 0, 144, 64, 36, out, scratch));
    EXPECT_FALSE(scale_mask(mask, 256, 144, 64, 0, out, scratch));
    EXPECT_FALSE(scale_mask(mask, 256, 144, 65, 36, out, scratch));
    EXPECT_EQ(out, untouched);
}

// The wide paths rescale the blurred planes with byte shuffles over
// windows of each plane; at every size, odd ones and ones whose rows end
// inside a block included, they must give the baseline's bytes.
TEST(BlurBackgroundTest, WidestVectorsGiveTheBaselineBytes) {
    const std::pair<uint64_t, uint64_t> sizes[] = {{1920, 1080}, {1283, 37}, {97, 31}, {33, 9}, {17, 5}, {8, 2}, {7, 3}, {3, 2}};
    for (auto [w, h] : sizes) {
        const auto frame = patterned_yuy2(w, h);
        for (float strength : {0.0f, 0.6f, 1.0f}) {
            std::vector<uint8_t> wide(2 * w * h), baseline(2 * w * h);
            use_baseline_vectors_for_tests(true);
            ASSERT_TRUE(blur_background(frame, w, h, strength, baseline));
            use_baseline_vectors_for_tests(false);
            ASSERT_TRUE(blur_background(frame, w, h, strength, wide));
            EXPECT_EQ(wide, baseline) << w << "x" << h << " strength " << strength;
        }
    }
}

TEST(BlurBackgroundTest, UniformFramesStayUniform) {
    // A flat picture must come back unchanged: this holds only when every
    // block mean counts its samples right, including the short last block
    // row and column, and a missing V is taken from the block to the left
    // (width mod 4 = 1) rather than from grey.
    const std::pair<uint64_t, uint64_t> sizes[] = {{1, 1}, {5, 3}, {6, 7}, {7, 2}, {9, 9},
                                                   {64, 36}, {33, 18}, {1, 9}, {2, 1}};
    const float strengths[] = {0.0f, 0.25f, 0.6f, 1.0f};
    CompositeScratch scratch;
    for (auto [w, h] : sizes) {
        for (float s : strengths) {
            auto frame = uniform_yuy2(w, h, 81, 40, 222);
            std::vector<uint8_t> out(frame.size(), 0);
            ASSERT_TRUE(blur_background(frame, w, h, s, out, scratch));
            EXPECT_EQ(out, frame) << w << "x" << h << " strength " << s;
        }
    }
}

TEST(BlurBackgroundTest, SpreadsDetailWithRadius) {
    // One bright spot on black: a stronger blur spreads it further and
    // keeps its peak lower.
    const uint64_t w = 128, h = 128;
    auto frame = uniform_yuy2(w, h, 16, 128, 128);
    for (uint64_t y = 48; y < 80; ++y) {
        for (uint64_t x = 48; x < 80; ++x) frame[y * 2 * w + 2 * x] = 235;
    }
    auto peak_and_reach = [&](float strength) {
        std::vector<uint8_t> out(frame.size());
        EXPECT_TRUE(blur_background(frame, w, h, strength, out));
        int peak = 0, reach = 0;
        for (uint64_t x = 0; x < w; ++x) {
            int y = out[64 * 2 * w + 2 * x];
            peak = std::max(peak, y);
            if (y > 16) reach++;
        }
        return std::pair(peak, reach);
    };
    auto [weak_peak, weak_reach] = peak_and_reach(0.0f);
    auto [strong_peak, strong_reach] = peak_and_reach(1.0f);
    EXPECT_GT(weak_peak, strong_peak);
    EXPECT_LT(weak_reach, strong_reach);
    EXPECT_GT(strong_peak, 16);
}

TEST(BlurBackgroundTest, RefusesShortBuffersAndZeroSizes) {
    auto frame = patterned_yuy2(16, 8);
    std::vector<uint8_t> out(frame.size(), 5);
    const auto untouched = out;
    EXPECT_FALSE(blur_background(std::span(frame).first(frame.size() - 1), 16, 8, 0.5f, out));
    EXPECT_FALSE(blur_background(frame, 16, 8, 0.5f, std::span(out).first(out.size() - 1)));
    EXPECT_FALSE(blur_background(frame, 0, 8, 0.5f, out));
    EXPECT_FALSE(blur_background(frame, 16, 0, 0.5f, out));
    EXPECT_EQ(out, untouched);
}

TEST(CompositePersonTest, MixIsRoundedExactlyForEveryWeightAndValue) {
    // Every mask value against every frame byte, over three backgrounds;
    // pairs share one mask value so chroma uses it too.
    const uint64_t w = 512;
    for (auto [baseline, b] : {std::pair{false, uint8_t{0}}, std::pair{false, uint8_t{77}},
                               std::pair{false, uint8_t{255}}, std::pair{true, uint8_t{77}}}) {
        use_baseline_vectors_for_tests(baseline);
        std::vector<uint8_t> frame(2 * w * 256), background(frame.size(), b), mask(w * 256);
        for (uint64_t m = 0; m < 256; ++m) {
            for (uint64_t x = 0; x < w; ++x) {
                frame[m * 2 * w + 2 * x] = static_cast<uint8_t>(x / 2);
                frame[m * 2 * w + 2 * x + 1] = static_cast<uint8_t>(255 - x / 2);
                mask[m * w + x] = static_cast<uint8_t>(m);
            }
        }
        const auto original = frame;
        ASSERT_EQ(composite_person(frame, background, mask, w), 256u);
        for (size_t i = 0; i < frame.size(); ++i) {
            const uint64_t m = i / (2 * w);
            const double t = double(m) * original[i] + double(255 - m) * b;
            ASSERT_EQ(frame[i], static_cast<uint8_t>(std::lround(t / 255.0)))
                << "m " << m << " frame " << int(original[i]) << " background " << int(b)
                << (baseline ? " (baseline vectors)" : "");
        }
    }
    use_baseline_vectors_for_tests(false);
}

TEST(CompositePersonTest, PairsShareTheirMeanMaskForChroma) {
    struct Case {
        const char* name;
        uint64_t width;
        std::vector<uint8_t> mask;
        std::vector<uint8_t> want;  // frame bytes 200, background bytes 100
    };
    // (m0 + m1 + 1) / 2 for chroma; a lone last pixel uses its own value.
    const Case cases[] = {
        {"full", 2, {255, 255}, {200, 200, 200, 200}},
        {"none", 2, {0, 0}, {100, 100, 100, 100}},
        {"split", 2, {0, 255}, {100, 150, 200, 150}},
        {"half", 2, {128, 128}, {150, 150, 150, 150}},
        {"odd width", 3, {255, 0, 0}, {200, 150, 100, 150, 100, 100}},
        {"lone pixel", 1, {255}, {200, 200}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> frame(2 * c.width, 200), background(2 * c.width, 100);
        ASSERT_EQ(composite_person(frame, background, c.mask, c.width), 1u) << c.name;
        EXPECT_EQ(frame, c.want) << c.name;
    }
}

TEST(CompositePersonTest, StopsAtTheShortestBuffer) {
    const uint64_t w = 4;
    std::vector<uint8_t> background(2 * w * 3, 100);
    std::vector<uint8_t> mask(w * 3, 0);
    struct Case {
        uint64_t frame_rows, background_rows, mask_rows, rows_asked, want;
    };
    const Case cases[] = {
        {3, 3, 3, UINT64_MAX, 3}, {3, 3, 2, UINT64_MAX, 2}, {3, 1, 3, UINT64_MAX, 1},
        {2, 3, 3, UINT64_MAX, 2}, {3, 3, 3, 1, 1},          {3, 3, 0, UINT64_MAX, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> frame(2 * w * c.frame_rows + 3, 200);  // a partial row at the end
        uint64_t rows = composite_person(frame, std::span(background).first(2 * w * c.background_rows),
                                         std::span(mask).first(w * c.mask_rows), w, c.rows_asked);
        EXPECT_EQ(rows, c.want);
        EXPECT_EQ(std::count(frame.begin(), frame.end(), 100), static_cast<long>(2 * w * c.want));
    }
    std::vector<uint8_t> frame(8, 200);
    EXPECT_EQ(composite_person(frame, background, mask, 0), 0u);
}

TEST(SampleRgbTest, BilinearAndAreaMean) {
    // 2 x 2 picture: red 0 and 100 on the top row, 50 and 150 below.
    auto pic = rgba({{0, 10, 0}, {100, 10, 0}, {50, 10, 0}, {150, 10, 0}});
    struct Case {
        float x, y, step, want_r;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 1.0f, 0.0f},     // a pixel centre
        {1.0f, 0.5f, 1.0f, 50.0f},    // between two centres
        {1.0f, 1.0f, 0.5f, 75.0f},    // the middle of all four
        {-3.0f, 9.0f, 1.0f, 50.0f},   // outside: clamped to the corner
        {1.0f, 1.0f, 2.0f, 75.0f},    // area mean of all four
        {0.25f, 0.25f, 1.5f, 0.0f},   // area of the top-left pixel only
        {-5.0f, -5.0f, 1.5f, 0.0f},   // an empty area still takes one pixel
    };
    for (const auto& c : cases) {
        RgbSample s = sample_rgb(pic, 2, 2, c.x, c.y, c.step);
        EXPECT_FLOAT_EQ(s.r, c.want_r) << c.x << "," << c.y << " step " << c.step;
        EXPECT_FLOAT_EQ(s.g, 10.0f);
        EXPECT_FLOAT_EQ(s.b, 0.0f);
    }
}

TEST(PictureToYuy2Test, CoversTheFrameCentredAndCut) {
    // Black 16/128, white 235/128, red Y 82, U 90, V 240.
    struct Case {
        const char* name;
        std::vector<uint8_t> picture;
        uint64_t pw, ph, w, h;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {"same size maps pixels to themselves", rgba({kBlack, kWhite, kWhite, kBlack}), 2, 2, 2, 2,
         {16, 128, 235, 128, 235, 128, 16, 128}},
        {"primary colours", rgba({kRed, kRed}), 2, 1, 2, 1, {82, 90, 82, 240}},
        {"wider: left and right cut equally",
         rgba({kRed, kRed, kWhite, kBlack, kRed, kRed}), 6, 1, 2, 1, {235, 128, 16, 128}},
        {"taller: top and bottom cut equally",
         rgba({kRed, kRed, kBlack, kBlack, kWhite, kWhite, kRed, kRed}), 2, 4, 2, 2,
         {16, 128, 16, 128, 235, 128, 235, 128}},
        {"larger: area mean", rgba({kWhite, kWhite, kBlack, kBlack, kWhite, kWhite, kBlack, kBlack}),
         4, 2, 2, 1, {235, 128, 16, 128}},
        {"alpha is ignored", rgba({kWhite, kWhite}, 0), 2, 1, 2, 1, {235, 128, 235, 128}},
        {"odd width: last pixel keeps its own U", rgba({kBlack, kBlack, kRed}), 3, 1, 3, 1,
         {16, 128, 16, 128, 82, 90}},
        {"no pixels", {}, 0, 0, 2, 1, {16, 128, 16, 128}},
        {"shorter than its size", rgba({kWhite}), 2, 1, 2, 1, {16, 128, 16, 128}},
        {"zero output", rgba({kWhite}), 1, 1, 0, 5, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(picture_to_yuy2(c.picture, c.pw, c.ph, c.w, c.h), c.want) << c.name;
    }
}

TEST(CompositionGoldenTest, BlurAndComposite1280x720) {
    // Checksums of a known-good run; a faster version must give the same
    // bytes, with the wider vector loops and without them.
    const uint64_t w = 1280, h = 720;
    const auto frame = patterned_yuy2(w, h);
    const auto mask = blob_mask();
    for (bool baseline : {false, true}) {
        SCOPED_TRACE(baseline ? "baseline vectors" : "widest vectors");
        use_baseline_vectors_for_tests(baseline);
        CompositeScratch scratch;
        std::vector<uint8_t> scaled(w * h), blurred(2 * w * h);
        ASSERT_TRUE(scale_mask(mask, 256, 144, w, h, scaled, scratch));
        ASSERT_TRUE(blur_background(frame, w, h, 0.6f, blurred, scratch));
        auto out = frame;
        ASSERT_EQ(composite_person(out, blurred, scaled, w), h);
        EXPECT_EQ(sha256_hex(scaled), "99b3a366d504c9d0d8ab3334935c53647d3fe0dc797c2433f5dda572647b1afb")
            << "scaled mask";
        EXPECT_EQ(sha256_hex(blurred), "c046da60cd13ffe9f32db6b1c8a2f64c9cec7be499f0f97e4e1d7c81015f8df3")
            << "blurred background";
        EXPECT_EQ(sha256_hex(out), "7602dc03aa6d961c4ca3f3f7d5d49172780ea2cb9ccb0c6ae4bc8fe375f777f4")
            << "composited frame";
        auto fused = frame;
        ASSERT_TRUE(blur_composite(fused, w, h, 0.6f, scaled, scratch));
        EXPECT_EQ(sha256_hex(fused), "7602dc03aa6d961c4ca3f3f7d5d49172780ea2cb9ccb0c6ae4bc8fe375f777f4")
            << "blurred and composited in one pass";
        // The scratch from a larger frame serves a smaller one just as well.
        std::vector<uint8_t> small_out(2 * 64 * 36), fresh_out(2 * 64 * 36);
        const auto small = patterned_yuy2(64, 36);
        ASSERT_TRUE(blur_background(small, 64, 36, 1.0f, small_out, scratch));
        ASSERT_TRUE(blur_background(small, 64, 36, 1.0f, fresh_out));
        EXPECT_EQ(small_out, fresh_out);
    }
    use_baseline_vectors_for_tests(false);
}

// The one-pass form against the two steps it replaces, on sizes that leave
// odd pixels and partial blocks, with masks that keep, replace and mix in
// runs of every length.
TEST(BlurCompositeTest, SameBytesAsBlurThenComposite) {
    const struct { uint64_t w, h; } sizes[] = {{1, 1}, {3, 2}, {5, 7}, {6, 5}, {33, 9}, {64, 36}, {97, 31}, {130, 4}};
    for (const auto& size : sizes) {
        const uint64_t w = size.w, h = size.h;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto frame = patterned_yuy2(w, h);
        std::vector<uint8_t> mask(w * h);
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) {
                const uint64_t band = (x / 7 + y / 3) % 5;  // keep, replace, mix and mixed edges
                mask[y * w + x] = band == 0 ? 255 : band == 1 ? 0 : static_cast<uint8_t>((x * 37 + y * 11) % 256);
            }
        for (uint64_t y = 0; y < h; y += 3) std::fill(mask.begin() + y * w, mask.begin() + (y + 1) * w, 255);
        for (float strength : {0.0f, 0.6f, 1.0f}) {
            std::vector<uint8_t> blurred(2 * w * h);
            ASSERT_TRUE(blur_background(frame, w, h, strength, blurred));
            auto expected = frame;
            composite_person(expected, blurred, mask, w);
            CompositeScratch scratch;
            auto fused = frame;
            ASSERT_TRUE(blur_composite(fused, w, h, strength, mask, scratch));
            EXPECT_EQ(fused, expected) << "strength " << strength;
        }
    }
    // Short buffers are refused and leave the frame alone.
    CompositeScratch scratch;
    auto frame = patterned_yuy2(8, 4);
    const auto before = frame;
    std::vector<uint8_t> short_mask(8 * 4 - 1, 0);
    EXPECT_FALSE(blur_composite(frame, 8, 4, 0.6f, short_mask, scratch));
    std::vector<uint8_t> mask(8 * 4, 0);
    EXPECT_FALSE(blur_composite(std::span<uint8_t>(frame).first(8 * 4 * 2 - 1), 8, 4, 0.6f, mask, scratch));
    EXPECT_FALSE(blur_composite(frame, 0, 4, 0.6f, mask, scratch));
    EXPECT_EQ(frame, before);
}
