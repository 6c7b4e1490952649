/*
 * Checks the colour tables built from a set of effects, their use on YUY2 frames, the conversion
 * to RGBA, the downscaler and the shared holder of live effects. Settings go through
 * build_effect_tables, which yields one 256-entry table each for luma, U and V, and
 * apply_effect_tables then rewrites a frame through them. Expected values are mostly worked out by
 * hand; the exhaustive tests compare with the tables or a plain formula instead. The live-effects
 * tests share one object between a writer and a reader and require tables that belong together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "media/effects.h"
#include "media/vector_paths.h"

using namespace glimmerframe;

namespace {

// The four adjustments default to 0, so a call with only a look shows what the look does alone.
// The background keeps its default and is set separately where a test needs it.
Effects make(Look look, float b = 0, float c = 0, float s = 0, float t = 0) {
    Effects e;
    e.look = look;
    e.brightness = b;
    e.contrast = c;
    e.saturation = s;
    e.temperature = t;
    return e;
}

// Compares the three tables and the identity flag but not the background, so effects that differ
// only in background count as the same here.
bool same_tables(const EffectTables& a, const EffectTables& b) {
    return a.luma == b.luma && a.chroma_u == b.chroma_u && a.chroma_v == b.chroma_v &&
           a.identity == b.identity;
}

// NaN compares unequal to itself and slips through plain range checks, so the tests feed it in to
// prove that it is replaced before any table is built.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// Each row looks up one entry of one table. Full temperature moves neutral chroma by 14, U down
// from 128 to 114 and V up to 142; Warm moves it by 5 the same way and Cool by 5 the other way.
// Contrast -1 sends luma 30 and 230 alike to 126, and brightness +1 adds 40, so 100 becomes 140.
TEST(EffectTablesTest, WorkedValues) {
    enum Table { Luma, U, V };
    struct Case {
        const char* name;
        Effects effects;
        Table table;
        int index;
        int want;
    };
    const Case cases[] = {
        {"warm luma low", make(Look::Warm), Luma, 5, 16},
        {"warm luma mid", make(Look::Warm), Luma, 100, 100},
        {"warm luma high", make(Look::Warm), Luma, 250, 235},
        {"warm u 128", make(Look::Warm), U, 128, 123},
        {"warm v 128", make(Look::Warm), V, 128, 133},
        {"warm u 64", make(Look::Warm), U, 64, 56},
        {"warm v 64", make(Look::Warm), V, 64, 66},
        {"cool u 128", make(Look::Cool), U, 128, 133},
        {"cool v 128", make(Look::Cool), V, 128, 123},
        {"black and white luma 200", make(Look::BlackWhite), Luma, 200, 207},
        {"black and white u 16", make(Look::BlackWhite), U, 16, 128},
        {"black and white v 240", make(Look::BlackWhite), V, 240, 128},
        {"vivid luma 200", make(Look::Vivid), Luma, 200, 211},
        {"vivid u 64", make(Look::Vivid), U, 64, 38},
        {"studio luma 128", make(Look::Studio), Luma, 128, 130},
        {"fade luma 0", make(Look::Fade), Luma, 0, 34},
        {"fade luma 255", make(Look::Fade), Luma, 255, 225},
        {"fade u 0", make(Look::Fade), U, 0, 38},
        {"fade u 255", make(Look::Fade), U, 255, 217},
        {"contrast -1 flattens", make(Look::None, 0, -1), Luma, 30, 126},
        {"contrast -1 flattens high", make(Look::None, 0, -1), Luma, 230, 126},
        {"brightness +1 at 0", make(Look::None, 1), Luma, 0, 40},
        {"brightness +1 at 100", make(Look::None, 1), Luma, 100, 140},
        {"temperature +1 u", make(Look::None, 0, 0, 0, 1), U, 128, 114},
        {"temperature +1 v", make(Look::None, 0, 0, 0, 1), V, 128, 142},
    };
    for (const auto& c : cases) {
        const EffectTables t = build_effect_tables(c.effects);
        // Binds a reference to the chosen table inside t, which lives until the end of this round.
        const auto& table = c.table == Luma ? t.luma : c.table == U ? t.chroma_u : t.chroma_v;
        EXPECT_EQ(table[c.index], c.want) << c.name;
        // Each row changes something, so the flag that lets a caller skip the mapping must be off.
        EXPECT_FALSE(t.identity) << c.name;
    }
}

// Identity is a mode of its own and not just small numbers: with no change bytes 0 and 255 pass
// through, while the slightest change brings in the studio limits, 16 to 235 for luma and 16 to
// 240 for chroma.
TEST(EffectTablesTest, IdentityOnlyWhenNothingChanges) {
    const EffectTables none = build_effect_tables(make(Look::None));
    EXPECT_TRUE(none.identity);
    for (int i = 0; i < 256; ++i) {
        // ASSERT stops at the first wrong entry, which avoids hundreds of repeated failures from
        // one broken table.
        ASSERT_EQ(none.luma[i], i);
        ASSERT_EQ(none.chroma_u[i], i);
        ASSERT_EQ(none.chroma_v[i], i);
    }
    // The smallest change leaves the identity path: studio levels apply.
    const EffectTables nudged = build_effect_tables(make(Look::None, 0.0001f));
    // 0.0001 is far too small to move a luma value by a whole step, so the entries below differ
    // from their index only through the limits.
    EXPECT_FALSE(nudged.identity);
    EXPECT_EQ(nudged.luma[0], 16);
    EXPECT_EQ(nudged.luma[255], 235);
    EXPECT_EQ(nudged.chroma_u[0], 16);
    EXPECT_EQ(nudged.chroma_v[255], 240);
    // NaN adjustments count as 0.
    EXPECT_TRUE(build_effect_tables(make(Look::None, kNaN, kNaN, kNaN, kNaN)).identity);
    // A look whose offsets the adjustments cancel is no identity: the range
    // stays 16..235 on both sides of the cancelling value.
    for (float warmth : {0.35f, 0.3500001f}) {
        // Cool shifts warmth by -0.35, so the first value cancels it and the second just misses.
        // If the sum alone decided, luma 0 would jump between 0 and 16 for an invisible change of
        // the slider.
        const EffectTables cancelled = build_effect_tables(make(Look::Cool, 0, 0, 0, warmth));
        EXPECT_FALSE(cancelled.identity) << warmth;
        EXPECT_EQ(cancelled.luma[0], 16) << warmth;
        EXPECT_EQ(cancelled.luma[255], 235) << warmth;
    }
}

// Full saturation and the coldest temperature are given on purpose: a tint added after the colour
// was removed would move chroma off 128.
TEST(EffectTablesTest, BlackAndWhiteIgnoresSaturationAndWarmth) {
    const EffectTables t = build_effect_tables(make(Look::BlackWhite, 0, 0, 1, -1));
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(t.chroma_u[i], 128) << i;
        ASSERT_EQ(t.chroma_v[i], 128) << i;
    }
    EXPECT_TRUE(same_tables(t, build_effect_tables(make(Look::BlackWhite))));
}

// Clamping happens twice. Input is first brought into -1 to 1, then the look's own offset is added
// and the sum is clamped again, so 0.95 with Studio's 0.12 gives 1.07 and ends at 1.
TEST(EffectTablesTest, AdjustmentsAreClampedBeforeAndAfterTheLook) {
    struct Case {
        const char* name;
        Effects given, same_as;
    };
    const Case cases[] = {
        {"brightness above 1", make(Look::None, 7), make(Look::None, 1)},
        {"contrast below -1", make(Look::None, 0, -9), make(Look::None, 0, -1)},
        {"infinite saturation", make(Look::None, 0, 0, std::numeric_limits<float>::infinity()),
         make(Look::None, 0, 0, 1)},
        {"NaN temperature", make(Look::Warm, 0, 0, 0, kNaN), make(Look::Warm)},
        // 0.95 + 0.12 passes 1 and is clamped after the look's offset.
        {"studio contrast 0.95", make(Look::Studio, 0, 0.95f), make(Look::Studio, 0, 1)},
        {"vivid saturation 0.9", make(Look::Vivid, 0, 0, 0.9f), make(Look::Vivid, 0, 0, 1)},
    };
    // Comparing two builds keeps the rows free of table numbers: the out-of-range settings must
    // give the same tables as the settings at the limit.
    for (const auto& c : cases) {
        EXPECT_TRUE(same_tables(build_effect_tables(c.given), build_effect_tables(c.same_as))) << c.name;
    }
    // The counterexample: 0.8 + 0.12 is 0.92, still below the limit, so the tables must differ.
    // Without it, a look that always forced full contrast would pass the rows above.
    EXPECT_FALSE(same_tables(build_effect_tables(make(Look::Studio, 0, 0.8f)),
                             build_effect_tables(make(Look::Studio, 0, 1))));
}

// The background travels with the tables in sanitised form: blur strength 7 becomes 1, an image
// name of blanks turns the background off, and a usable name is kept as it is.
TEST(EffectTablesTest, CarriesTheSanitisedBackground) {
    Effects e = make(Look::Vivid);
    e.background = Background::Blur{7.0f};
    EXPECT_EQ(build_effect_tables(e).background, Background(Background::Blur{1.0f}));
    e.background = Background::Image{"   "};
    EXPECT_EQ(build_effect_tables(e).background, Background(Background::Off{}));
    e.background = Background::Image{"builtin:dusk"};
    EXPECT_EQ(build_effect_tables(e).background, Background(Background::Image{"builtin:dusk"}));
}

TEST(ApplyEffectTablesTest, MapsEachGroupByteThroughItsTable) {
    // Warm: luma keeps 100, U 128 -> 123, V 128 -> 133; luma 250 -> 235.
    const EffectTables t = build_effect_tables(make(Look::Warm));
    // Ten bytes are two whole groups of Y, U, Y, V plus two left over. The leftover 5 would become
    // 16 if it were mapped, so its staying 5 shows that a partial group is left alone.
    std::vector<uint8_t> frame{100, 128, 250, 128, 250, 128, 100, 128, 5, 128};
    apply_effect_tables(t, frame);
    // The two bytes after the last whole group stay.
    EXPECT_EQ(frame, (std::vector<uint8_t>{100, 123, 235, 133, 235, 123, 100, 133, 5, 128}));

    // One group and a half: the first 250 becomes 235, while the same value in the unfinished
    // second group stays 250.
    std::vector<uint8_t> six{250, 128, 250, 128, 250, 128};
    apply_effect_tables(t, six);
    EXPECT_EQ(six, (std::vector<uint8_t>{235, 123, 235, 133, 250, 128}));
    std::vector<uint8_t> empty;
    // An empty frame must simply return; there is nothing to compare afterwards.
    apply_effect_tables(t, empty);
}

TEST(ApplyEffectTablesTest, WholeFramesAgreeWithTheTablesForEveryByte) {
    // Every byte pair in both halves of a group, through the fast path.
    const EffectTables t = build_effect_tables(make(Look::Fade, 0.2f, 0, 0, 0.7f));
    std::vector<uint8_t> frame;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The pair is mirrored within the group, so a goes through the luma and V tables and b
            // through the U and luma tables. With 65536 groups each table sees all 256 byte
            // values.
            frame.insert(frame.end(), {uint8_t(a), uint8_t(b), uint8_t(b), uint8_t(a)});
        }
    }
    // The frame is rewritten in place, so the input has to be copied to look up the expected
    // bytes.
    const auto original = frame;
    apply_effect_tables(t, frame);
    for (size_t i = 0; i < frame.size(); i += 4) {
        ASSERT_EQ(frame[i], t.luma[original[i]]) << i;
        ASSERT_EQ(frame[i + 1], t.chroma_u[original[i + 1]]) << i;
        ASSERT_EQ(frame[i + 2], t.luma[original[i + 2]]) << i;
        ASSERT_EQ(frame[i + 3], t.chroma_v[original[i + 3]]) << i;
    }
}

// Luma 16 is black and 235 white, and results are rounded and clamped. For 82, 90, 240 red is 66 *
// 1.164 + 112 * 1.596 = 255.6, clamped to 255, and green comes out at 0.66, rounded to 1.
TEST(Yuy2ToRgbaTest, ConvertsStudioRangeColours) {
    struct Case {
        uint8_t y, u, v;
        std::array<uint8_t, 4> want;
    };
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0, 255}},      {235, 128, 128, {255, 255, 255, 255}},
        {82, 90, 240, {255, 1, 0, 255}},     {126, 100, 150, {163, 121, 72, 255}},
        {50, 200, 60, {0, 67, 185, 255}},    {0, 0, 0, {0, 136, 0, 255}},
    };
    for (const auto& c : cases) {
        // Both pixels of a pair share U and V; the second takes Y from byte
        // 2. Six pixels: the first four go the vector way, the rest not.
        std::vector<uint8_t> frame;
        for (int g = 0; g < 3; ++g) frame.insert(frame.end(), {c.y, c.u, c.y, c.v});
        const auto rgba = yuy2_to_rgba(frame, 6, 1);
        ASSERT_EQ(rgba.size(), 24u);
        for (int p = 0; p < 6; ++p) {
            EXPECT_EQ((std::array<uint8_t, 4>{rgba[4 * p], rgba[4 * p + 1], rgba[4 * p + 2], rgba[4 * p + 3]}),
                      c.want)
                << int(c.y) << "," << int(c.u) << "," << int(c.v) << " pixel " << p;
        }
    }
}

// Every Y, U and V combination through the vector loops (8, 4 and 2 pixels
// at a time) against the conversion written out plainly.
TEST(Yuy2ToRgbaTest, EveryColourMatchesThePlainFormula) {
    auto channel = [](float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
    const uint64_t width = 256 + 14;  // groups for every Y pair, then a tail of 4 + 2 + 1 pairs
    for (bool baseline : {false, true}) {
        SCOPED_TRACE(baseline ? "baseline vectors" : "widest vectors");
        // Selects the vector width for the conversions that follow, so one machine can check both
        // variants.
        use_baseline_vectors_for_tests(baseline);
        for (int u = 0; u < 256; ++u) {
            std::vector<uint8_t> frame;
            for (int v = 0; v < 256; ++v)
                for (uint64_t x = 0; x < width; x += 2) {
                    // The second luma is shifted by the row's v, so the two lumas of a group are
                    // paired differently from row to row.
                    const uint8_t y0 = static_cast<uint8_t>(x), y1 = static_cast<uint8_t>(x + 1 + v);
                    frame.insert(frame.end(), {y0, uint8_t(u), y1, uint8_t(v)});
                }
            const auto rgba = yuy2_to_rgba(frame, width, 256);
            ASSERT_EQ(rgba.size(), width * 256 * 4);
            for (uint64_t i = 0; i < width * 256; ++i) {
                // Finds the group of pixel i by clearing its lowest bit; pixels 6 and 7 both start
                // at byte 12.
                const uint8_t* g = frame.data() + (i & ~uint64_t{1}) * 2;
                // The bytes are promoted to int before the subtraction, so luma below 16 gives a
                // negative value instead of wrapping.
                const float yy = static_cast<float>((i % 2 == 0 ? g[0] : g[2]) - 16) * 1.164f;
                const float uu = static_cast<float>(g[1] - 128), vv = static_cast<float>(g[3] - 128);
                const std::array<uint8_t, 4> want{channel(yy + 1.596f * vv),
                                                  channel(yy - 0.392f * uu - 0.813f * vv),
                                                  channel(yy + 2.017f * uu), 255};
                const std::array<uint8_t, 4> got{rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]};
                ASSERT_EQ(got, want) << "u " << u << " pixel " << i;
            }
        }
    }
    // The choice outlives this test, so it is put back for the ones that run later.
    use_baseline_vectors_for_tests(false);
}

TEST(Yuy2ToRgbaTest, KeepsPixelOrderAndPairChroma) {
    // Black, white, then two pixels sharing a red-leaning chroma pair.
    const std::vector<uint8_t> frame{16, 128, 235, 128, 82, 90, 126, 240};
    // Four different lumas show swapped pixels, which a solid colour cannot. The last pixel has
    // luma 126 with the third one's chroma: green is 128.04 + 14.90 - 91.06 = 51.9, so 52.
    EXPECT_EQ(yuy2_to_rgba(frame, 4, 1),
              (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255, 1, 0, 255, 255, 52, 51, 255}));
}

TEST(Yuy2ToRgbaTest, PixelsOutsideTheBufferStayOpaqueBlack) {
    // 4 x 2 picture but only the first row and a partial group of the second.
    const std::vector<uint8_t> frame{235, 128, 16, 128, 235, 128, 235, 128, 235, 128, 235};
    // The picture needs 16 bytes and gets 11. The last three hold two white lumas but no V, so
    // neither pixel of that group is drawn.
    const auto rgba = yuy2_to_rgba(frame, 4, 2);
    ASSERT_EQ(rgba.size(), 32u);
    const std::array<uint8_t, 4> white{255, 255, 255, 255}, black{0, 0, 0, 255};
    const std::array<uint8_t, 4> want[] = {white, black, white, white, black, black, black, black};
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ((std::array<uint8_t, 4>{rgba[4 * p], rgba[4 * p + 1], rgba[4 * p + 2], rgba[4 * p + 3]}),
                  want[p])
            << "pixel " << p;
    }
    // A width of 0 gives no pixels whatever the height.
    EXPECT_TRUE(yuy2_to_rgba(frame, 0, 5).empty());
}

TEST(DownscaleYuy2Test, NearestPixelPairs) {
    // 8 x 2 source: group g of row r holds bytes (10r + g, 100 + g, 10r + g, 200 + g).
    std::vector<uint8_t> src;
    for (uint8_t r = 0; r < 2; ++r) {
        // Row and group can be read from a byte: luma 12 is row 1, group 2.
        for (uint8_t g = 0; g < 4; ++g) src.insert(src.end(), {uint8_t(10 * r + g), uint8_t(100 + g), uint8_t(10 * r + g), uint8_t(200 + g)});
    }
    struct Case {
        const char* name;
        uint64_t sw, sh, tw, th;
        size_t len;  // bytes of the source handed over
        std::vector<uint8_t> want;
    };
    // Whole groups are picked, never blended: halving 8 pixels takes groups 0 and 2. A source that
    // cannot supply what its size states gives black, even at 31 of 32 bytes where the first group
    // is present.
    const Case cases[] = {
        {"halved", 8, 2, 4, 1, 32, {0, 100, 0, 200, 2, 102, 2, 202}},
        {"rows repeat", 8, 2, 2, 4, 32,
         {0, 100, 0, 200, 0, 100, 0, 200, 10, 100, 10, 200, 10, 100, 10, 200}},
        {"odd target width leaves the last pixel black", 8, 2, 3, 1, 32, {0, 100, 0, 200, 16, 128}},
        {"source one pixel wide", 1, 2, 2, 1, 32, {16, 128, 16, 128}},
        {"source without rows", 8, 0, 2, 1, 32, {16, 128, 16, 128}},
        {"buffer shorter than stated", 8, 2, 2, 1, 31, {16, 128, 16, 128}},
        {"no target", 8, 2, 0, 3, 32, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(downscale_yuy2(std::span(src).first(c.len), c.sw, c.sh, c.tw, c.th), c.want) << c.name;
    }
}

// Setting new effects swaps in a new table set and leaves the old one to whoever still holds it,
// so a frame in progress keeps consistent colours.
TEST(LiveEffectsTest, ReplacesEffectsAndTablesTogether) {
    auto live = make_live_effects(make(Look::None, 3.0f));
    EXPECT_EQ(current_effects(*live).brightness, 1.0f);  // sanitised on the way in
    auto first = current_tables(*live);
    EXPECT_TRUE(same_tables(*first, build_effect_tables(make(Look::None, 1))));

    // NaN brightness and a negative blur must both read back as 0, in the stored effects as well
    // as in the tables.
    Effects next = make(Look::Fade, kNaN);
    next.background = Background::Blur{-1.0f};
    set_live_effects(*live, next);
    auto second = current_tables(*live);
    EXPECT_EQ(current_effects(*live), [] {
        Effects e = make(Look::Fade);
        e.background = Background::Blur{0.0f};
        return e;
    }());
    EXPECT_TRUE(same_tables(*second, build_effect_tables(make(Look::Fade))));
    EXPECT_EQ(second->background, Background(Background::Blur{0.0f}));
    // A frame that took the old tables keeps them intact.
    EXPECT_TRUE(same_tables(*first, build_effect_tables(make(Look::None, 1))));
    // With no write in between, a second read returns the same table object.
    EXPECT_EQ(current_tables(*live), second);
}

// The writer switches between two known sets; a reader that caught luma from one and chroma from
// the other would match neither.
TEST(LiveEffectsTest, ReadersAlwaysSeeAWholeTableSet) {
    auto live = make_live_effects(make(Look::None));
    const EffectTables a = build_effect_tables(make(Look::None));
    const EffectTables b = build_effect_tables(make(Look::Vivid, 0.3f));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) set_live_effects(*live, i % 2 ? make(Look::Vivid, 0.3f) : make(Look::None));
        done = true;
    });
    int reads = 0;
    // Runs on to at least 100 reads, so the test still checks something when the writer finishes
    // before the reader gets going.
    while (!done || reads < 100) {
        auto t = current_tables(*live);
        ASSERT_TRUE(same_tables(*t, a) || same_tables(*t, b));
        ++reads;
    }
    writer.join();
}
