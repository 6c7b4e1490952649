// The pairing QR painter: the symbol chosen for a text, the cache of four,
// and what lands on screen, decoded back from the painted rectangles.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "app/qr_painter.h"
#include "base/process.h"
#include "helpers/temp_dir.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::UiHarness;

// Pins the symbol size on both sides of each capacity limit: 14 bytes still fit the smallest
// symbol and 15 do not.
TEST(QrPainter, SmallestVersionAtLevelM) {
    struct Case {
        const char* name;
        std::string text;
        // Modules along one side, 17 + 4 * version: 21 for version 1, 25 for version 2 and 177 for
        // version 40.
        int width;
    };
    const Case cases[] = {
        {"14 bytes fill version 1", "abcdefghijklmn", 21},
        {"15 bytes need version 2", "abcdefghijklmno", 25},
        {"34 digits fit version 1 in numeric mode", std::string(34, '7'), 21},
        {"35 digits need version 2", std::string(35, '7'), 25},
        {"2331 bytes fill version 40", std::string(2331, 'x'), 177},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto symbol = encode_qr(c.text);
        ASSERT_TRUE(symbol.has_value());
        EXPECT_EQ(symbol->width, c.width);
        // One entry for each module, light ones included, so a symbol 21 wide has 441.
        EXPECT_EQ(symbol->modules.size(), static_cast<size_t>(c.width * c.width));
    }
    // One byte more than the largest symbol holds gives no value instead of a cut text.
    EXPECT_FALSE(encode_qr(std::string(2332, 'x')).has_value());
}

TEST(QrPainter, CachesFourTextsInTheOrderFirstEncoded) {
    const std::string t[] = {"cache-a", "cache-b", "cache-c", "cache-d", "cache-e"};
    // The counter may already have moved in earlier tests of this process, so only differences
    // from this value are checked.
    const auto before = qr_cache_encodings();
    for (int frame = 0; frame < 10; ++frame) ASSERT_TRUE(cached_qr(t[0]));
    EXPECT_EQ(qr_cache_encodings(), before + 1) << "the same text on many frames is encoded once";

    // The fifth text pushes out the first, which leaves b to e in the order they were encoded,
    // after five encodings in all.
    for (int i = 1; i < 5; ++i) cached_qr(t[i]);
    EXPECT_EQ(qr_cache_texts(), (std::vector<std::string>{t[1], t[2], t[3], t[4]}));
    EXPECT_EQ(qr_cache_encodings(), before + 5);

    // A hit moves nothing: b still falls out first when a comes back.
    cached_qr(t[1]);
    EXPECT_EQ(qr_cache_encodings(), before + 5);
    // The text a was pushed out, so it is encoded again and takes the place of b. Had the hit
    // above refreshed b, c would have gone instead.
    cached_qr(t[0]);
    EXPECT_EQ(qr_cache_encodings(), before + 6);
    EXPECT_EQ(qr_cache_texts(), (std::vector<std::string>{t[2], t[3], t[4], t[0]}));
    EXPECT_EQ(cached_qr(t[0])->modules, encode_qr(t[0])->modules);
}

// The dark squares the painter added in the last frame.
std::vector<Rect> dark_squares() {
    std::vector<Rect> out;
    const ImDrawList* dl = ImGui::FindWindowByName("harness")->DrawList;
    const ImU32 dark = IM_COL32(11, 11, 12, 255);
    // Walks the vertices one at a time until it meets the dark colour, then takes four as one
    // square. Anything drawn in another colour is passed over.
    for (int i = 0; i + 3 < dl->VtxBuffer.Size; ++i) {
        const ImDrawVert& v = dl->VtxBuffer[i];
        if (v.col != dark) continue;
        // A square-cornered rectangle: corners top-left, top-right, bottom-right, bottom-left.
        out.push_back(Rect{v.pos, dl->VtxBuffer[i + 2].pos});
        // Together with the loop's own step this moves on by four vertices, past the whole square.
        // Without it the other three corners would be read as squares of their own.
        i += 3;
    }
    return out;
}

// What zbarimg reads from the squares drawn at 4 pixels a point.
std::string scan_squares(const std::vector<Rect>& squares, const Rect& area) {
    const int scale = 4;
    const int w = static_cast<int>(area.width() * scale), h = static_cast<int>(area.height() * scale);
    // Starts all white, and each square then paints its pixels black. Pixels outside the area are
    // skipped, so a stray square cannot write beyond the buffer.
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h, 255);
    for (const auto& s : squares)
        for (int y = static_cast<int>((s.min.y - area.min.y) * scale); y < (s.max.y - area.min.y) * scale; ++y)
            for (int x = static_cast<int>((s.min.x - area.min.x) * scale); x < (s.max.x - area.min.x) * scale; ++x)
                if (x >= 0 && y >= 0 && x < w && y < h) pixels[static_cast<size_t>(y) * w + x] = 0;
    testing::TempDir dir("gf-qr-painter");
    const auto file = dir.path() / "qr.pgm";
    {
        // The inner block closes the file before the scanner opens it, so no pixels are left in
        // the stream's buffer.
        std::ofstream out(file, std::ios::binary);
        out << "P5\n" << w << " " << h << "\n255\n";
        out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    }
    auto scan = run_program({"zbarimg", "--raw", "-q", file.string()}, std::chrono::seconds(20));
    // A scanner that is missing, times out or finds no code gives an empty text, which then fails
    // the comparison in the test.
    if (!scan.ok() || scan->exit_status != 0) return {};
    std::string text = scan->out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(QrPainter, PaintsOneSquarePerDarkModuleInsideTheQuietZone) {
    const std::string text = "https://glimmerframe.example/get";
    const auto symbol = encode_qr(text);
    ASSERT_TRUE(symbol);
    const size_t dark = std::count_if(symbol->modules.begin(), symbol->modules.end(), [](auto m) { return m != 0; });
    for (float side : {176.0f, 196.0f}) {
        SCOPED_TRACE(side);
        UiHarness ui;
        ui.show([&] { pairing_qr_painter(text, side); });
        ui.frame();
        const ProbedWidget& square = ui.widget("QR code");
        EXPECT_FLOAT_EQ(square.rect.width(), side);
        EXPECT_FLOAT_EQ(square.rect.height(), side);

        const auto squares = dark_squares();
        // Checked before the positions: with equal counts, two squares painted on one module would
        // leave another module unpainted, and the loop over all modules would show it.
        ASSERT_EQ(squares.size(), dark);
        // The quiet zone is 2.5 modules on each side, hence the 5. A symbol 29 modules wide on a
        // side of 176 gets a pitch of 176 / 34, about 5.18.
        const float pitch = side / static_cast<float>(symbol->width + 5);
        std::set<std::pair<int, int>> painted;
        for (const auto& s : squares) {
            // Each square is 0.6 larger than the pitch, so neighbouring dark modules overlap and
            // leave no light seam between them.
            EXPECT_NEAR(s.width(), pitch + 0.6f, 1e-3);
            EXPECT_NEAR(s.height(), pitch + 0.6f, 1e-3);
            // Turns a position back into a column: a square starting 2.5 pitches from the left
            // edge is column 0. The result must be almost whole before it is rounded, so a square
            // off the grid fails here.
            const float c = (s.min.x - square.rect.min.x) / pitch - 2.5f;
            const float r = (s.min.y - square.rect.min.y) / pitch - 2.5f;
            ASSERT_NEAR(c, std::round(c), 1e-3);
            ASSERT_NEAR(r, std::round(r), 1e-3);
            painted.emplace(static_cast<int>(std::lround(r)), static_cast<int>(std::lround(c)));
        }
        // Exactly the dark modules, none of the light ones.
        for (int r = 0; r < symbol->width; ++r)
            for (int c = 0; c < symbol->width; ++c)
                EXPECT_EQ(painted.count({r, c}) == 1, symbol->modules[static_cast<size_t>(r * symbol->width + c)] != 0)
                    << "module " << r << "," << c;
        EXPECT_EQ(scan_squares(squares, square.rect), text);
    }
}

TEST(QrPainter, ATextTooLongForAnySymbolPaintsTheBlankSquare) {
    UiHarness ui;
    // 3000 bytes are more than the 2331 that the largest symbol takes, so there is nothing to
    // encode.
    ui.show([] { pairing_qr_painter(std::string(3000, 'x'), 176); });
    ui.frame();
    ui.frame();
    // The square keeps its full size without a symbol, so the layout around it does not move.
    EXPECT_FLOAT_EQ(ui.widget("QR code").rect.width(), 176.0f);
    EXPECT_TRUE(dark_squares().empty());
}

}  // namespace
}  // namespace glimmerframe
