#include <gtest/gtest.h>

#include <string>

#include "media/background/builtin.h"
#include "helpers/pixel_fixtures.h"

using namespace glimmerframe;
using glimmerframe::testing::sha256_hex;

namespace {

std::array<int, 3> pixel(const std::vector<uint8_t>& px, uint64_t width, uint64_t x, uint64_t y) {
    const uint8_t* p = px.data() + (y * width + x) * 4;
    return {p[0], p[1], p[2]};
}

void expect_near(std::array<int, 3> got, std::array<int, 3> want, int tolerance, const std::string& what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << what << " channel " << c;
}

}  // namespace

TEST(BuiltinBackgroundTest, OnlyExactNamesRender) {
    for (const char* name : {"Studio", "forest", "builtin:studio", "", "studio ", "warm_wall", "MINT"}) {
        EXPECT_FALSE(render_builtin_background(name, 16, 9).has_value()) << name;
    }
    for (const auto& b : kBuiltinBackgrounds) {
        EXPECT_TRUE(render_builtin_background(b.id, 16, 9).has_value()) << b.id;
    }
}

TEST(BuiltinBackgroundTest, ZeroSizesGiveEmptyPictures) {
    for (const auto& b : kBuiltinBackgrounds) {
        for (auto [w, h] : {std::pair<uint64_t, uint64_t>{0, 0}, {0, 720}, {1280, 0}}) {
            auto px = render_builtin_background(b.id, w, h);
            ASSERT_TRUE(px.has_value()) << b.id;
            EXPECT_TRUE(px->empty()) << b.id << " " << w << "x" << h;
        }
    }
}

TEST(BuiltinBackgroundTest, TinyAndOddSizesAreOpaqueAndRepeatable) {
    // A picture one pixel high raises every disc to a radius of one pixel;
    // odd sizes clip the discs and the last grid block.
    const std::pair<uint64_t, uint64_t> sizes[] = {{1, 1}, {3, 1}, {1, 5}, {13, 7}, {192, 108}, {97, 201}};
    for (const auto& b : kBuiltinBackgrounds) {
        for (auto [w, h] : sizes) {
            auto first = render_builtin_background(b.id, w, h);
            auto second = render_builtin_background(b.id, w, h);
            ASSERT_TRUE(first && second);
            ASSERT_EQ(first->size(), w * h * 4);
            EXPECT_EQ(*first, *second) << b.id << " " << w << "x" << h;
            for (size_t i = 3; i < first->size(); i += 4) ASSERT_EQ((*first)[i], 255) << b.id;
        }
    }
}

TEST(BuiltinBackgroundTest, StudioGradientLandmarks) {
    // 1280 x 800: grid column 80 is u = 0.5 and grid row 42 is v = 0.42,
    // the gradient's centre, where t = 0 gives (90, 92, 98). The dither
    // moves a level by at most one.
    auto px = render_builtin_background("studio", 1280, 800);
    ASSERT_TRUE(px);
    expect_near(pixel(*px, 1280, 640, 336), {90, 92, 98}, 1, "centre");

    // On 16:9 the bottom corners reach t of about 0.99, the top ones 0.92.
    auto wide = render_builtin_background("studio", 1920, 1080);
    ASSERT_TRUE(wide);
    expect_near(pixel(*wide, 1920, 0, 1079), {27, 28, 31}, 1, "bottom left");
    expect_near(pixel(*wide, 1920, 1919, 1079), {27, 28, 31}, 1, "bottom right");
    expect_near(pixel(*wide, 1920, 0, 0), {30, 31, 34}, 1, "top left");
    expect_near(pixel(*wide, 1920, 1919, 0), {30, 31, 34}, 1, "top right");
}

TEST(BuiltinBackgroundTest, GradientsRunTheirWay) {
    // Each gradient's own direction, away from the discs' usual places.
    struct Case {
        const char* id;
        uint64_t x0, y0, x1, y1;  // from the first point to the second the picture darkens
    };
    const Case cases[] = {
        {"studio", 640, 302, 0, 719},
        {"warm-wall", 300, 0, 1279, 719},
        {"mint", 1279, 0, 0, 719},
    };
    for (const auto& c : cases) {
        auto px = render_builtin_background(c.id, 1280, 720);
        ASSERT_TRUE(px);
        auto a = pixel(*px, 1280, c.x0, c.y0), b = pixel(*px, 1280, c.x1, c.y1);
        EXPECT_GT(a[0] + a[1] + a[2], b[0] + b[1] + b[2] + 60) << c.id;
    }
}

TEST(BuiltinBackgroundTest, GoldenChecksumsAt1280x720) {
    // Checksums of known-good renders; any change to the arithmetic shows here.
    const std::pair<const char*, const char*> golden[] = {
        {"studio", "3d7f01e90bd8350461b3577d44a9a75e3e153c95c633d9585a243aeaba43012d"},
        {"warm-wall", "9dc6440b350056ade33bcf9ca31b1a7871c66ac29647f8888fadba67ae8a8949"},
        {"dusk", "303720c9651b05a173c221a94f408ba22059fdd0a149287b6793ef64fbd293a3"},
        {"ocean", "40b9b1c1d0601b4aebd199b7c2b38170b39594de2d932d61af7d1f2af9e08d7c"},
        {"mint", "5b0522cbd640860f550012f103d42a9561ee0e5efd6dfe3d92d04a67574146a4"},
    };
    for (auto [id, sum] : golden) {
        auto px = render_builtin_background(id, 1280, 720);
        ASSERT_TRUE(px);
        EXPECT_EQ(sha256_hex(*px), sum) << "built-in background " << id;
    }
}
