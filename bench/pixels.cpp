// Per-frame pixel work at 1920 x 1080 YUY2 on one core, each beside an
// OpenCV routine a user could pick for the same job. After the usual
// Google Benchmark table a summary prints our time, the reference time and
// their ratio.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "media/background/builtin.h"
#include "media/background/composite.h"
#include "media/effects.h"
#include "bench_report.h"

using namespace glimmerframe;
using glimmerframe::bench::CollectingReporter;

namespace {

// YUY2 takes two bytes a pixel, so a frame here is 1920 x 1080 x 2 = 4,147,200 bytes.
constexpr int kWidth = 1920, kHeight = 1080;

// A repeatable picture, the same in every run. `i` counts bytes, not pixels: even bytes are luma,
// odd bytes are chroma.
std::vector<uint8_t> test_frame(int width, int height) {
    std::vector<uint8_t> f(size_t(width) * height * 2);
    for (int y = 0; y < height; ++y) {
        for (int i = 0; i < 2 * width; ++i) {
            // Luma stays within 16 to 235 and chroma within 16 to 240, the usual video ranges. The
            // product term breaks up the plain ramp: byte 2 of row 1 is 16 + (6 + 5 + 2) = 29.
            f[size_t(y) * 2 * width + i] =
                static_cast<uint8_t>(i % 2 == 0 ? 16 + (i * 3 + y * 5 + (i * y) % 23) % 220
                                                : 16 + (i * 7 + y * 2) % 225);
        }
    }
    return f;
}

// A soft ellipse centred on column 128, row 90, so the mask has solid, mixed and empty areas for
// the blend to work on.
std::vector<uint8_t> test_mask() {
    std::vector<uint8_t> m(256 * 144);
    for (int r = 0; r < 144; ++r) {
        for (int c = 0; c < 256; ++c) {
            const int dx = c - 128, dy = r - 90;
            // Along row 90 the value is 255 up to 42 columns from the centre, 254 at 43 and 0 from
            // 110 on. The bottom row still holds 90 at the centre, so the shape runs off the lower
            // edge.
            m[r * 256 + c] = static_cast<uint8_t>(std::clamp(300 - (dx * dx + 3 * dy * dy) / 40, 0, 255));
        }
    }
    return m;
}

// Both table benchmarks build from these effects, so ours and cv::LUT apply the same tables.
Effects studio_effects() {
    Effects e;
    e.look = Look::Studio;
    e.contrast = 0.1f;
    e.temperature = 0.2f;
    return e;
}

// --- effect tables -------------------------------------------------------

void BM_EffectTables(benchmark::State& state) {
    const EffectTables tables = build_effect_tables(studio_effects());
    // The frame is changed in place and never restored. That does not skew the figure, since a
    // table lookup costs the same for any byte value.
    auto frame = test_frame(kWidth, kHeight);
    for (auto _ : state) {
        apply_effect_tables(tables, frame);
        // Together with ClobberMemory this makes the compiler treat the written pixels as used, so
        // it cannot drop the work.
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}

void BM_EffectTablesCvLut(benchmark::State& state) {
    // The same three tables as one four-channel table over Y0 U Y1 V.
    const EffectTables tables = build_effect_tables(studio_effects());
    cv::Mat lut(1, 256, CV_8UC4);
    for (int i = 0; i < 256; ++i) {
        // Luma appears twice because each four-byte group holds two luma samples around one U and
        // one V.
        lut.at<cv::Vec4b>(0, i) = {tables.luma[i], tables.chroma_u[i], tables.luma[i], tables.chroma_v[i]};
    }
    auto frame = test_frame(kWidth, kHeight);
    // A view over the frame's own bytes, not a copy: 960 elements of 4 bytes make the same
    // 3840-byte row as 1920 pixels of 2.
    cv::Mat view(kHeight, kWidth / 2, CV_8UC4, frame.data());
    for (auto _ : state) {
        cv::LUT(view, lut, view);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}

// --- blur and composition ------------------------------------------------

struct BlurFixture {
    // `work` and `blurred` are initialised from `frame`, so it has to stay declared before them.
    std::vector<uint8_t> frame = test_frame(kWidth, kHeight);
    std::vector<uint8_t> work = frame;
    std::vector<uint8_t> blurred = std::vector<uint8_t>(frame.size());
    std::vector<uint8_t> scaled = std::vector<uint8_t>(size_t(kWidth) * kHeight);
    CompositeScratch scratch;
    cv::Mat weights = cv::Mat(kHeight, kWidth, CV_32F), inverse = cv::Mat(kHeight, kWidth, CV_32F);
    // Scales the mask once, so its cost is in none of the blur figures, and prepares the same mask
    // as float weights for cv::blendLinear.
    BlurFixture() {
        scale_mask(test_mask(), 256, 144, kWidth, kHeight, scaled, scratch);
        for (int i = 0; i < kWidth * kHeight; ++i) {
            // The mask is the share of the sharp picture and the inverse that of the blurred one:
            // 255 keeps the pixel as it is, 51 gives 0.2 sharp and 0.8 blurred.
            weights.ptr<float>()[i] = scaled[i] / 255.0f;
            inverse.ptr<float>()[i] = 1.0f - weights.ptr<float>()[i];
        }
    }
    // Times `work` on a fresh copy of the frame per iteration.
    template <typename Work>
    void run(benchmark::State& state, Work&& work_on) {
        for (auto _ : state) {
            state.PauseTiming();
            // The work overwrites its input, so without a fresh copy later iterations would blur
            // an already blurred frame.
            work = frame;
            state.ResumeTiming();
            work_on();
            benchmark::DoNotOptimize(work.data());
            benchmark::ClobberMemory();
        }
    }
};

void BM_BlurComposite(benchmark::State& state) {
    BlurFixture f;
    f.run(state, [&] {
        // The whole frame is blurred into a second buffer before the person is mixed in. The same
        // 0.6 goes to the one-pass version and sets the radius of the reduced reference.
        blur_background(f.work, kWidth, kHeight, 0.6f, f.blurred, f.scratch);
        composite_person(f.work, f.blurred, f.scaled, kWidth);
    });
}

// The one pass the background processor runs: blur rows made only where
// the mask shows background, mixed in place.
void BM_BlurCompositeOnePass(benchmark::State& state) {
    BlurFixture f;
    f.run(state, [&] { blur_composite(f.work, kWidth, kHeight, 0.6f, f.scaled, f.scratch); });
}

// OpenCV doing what ours does, on the same reduced frame: a 4 x 4 area
// reduction, three box passes of the same radius, a bilinear scale back
// up and the blend by the mask.
void BM_BlurCompositeCvReduced(benchmark::State& state) {
    BlurFixture f;
    const int radius = int(blur_kernel(0.6f).radius);
    // An element holds two pixels, so the full frame is 960 x 1080 elements and this one 240 x
    // 270, a quarter each way.
    cv::Mat small(kHeight / 4, kWidth / 8, CV_8UC4), blurred(kHeight, kWidth / 2, CV_8UC4);
    cv::Mat mixed(kHeight, kWidth, CV_8UC2);
    f.run(state, [&] {
        cv::Mat quads(kHeight, kWidth / 2, CV_8UC4, f.work.data());
        cv::resize(quads, small, small.size(), 0, 0, cv::INTER_AREA);
        for (int pass = 0; pass < 3; ++pass) {
            // A box of radius r is 2r + 1 wide, so radius 3 would give 7 x 7. Repeating a box
            // three times comes close to a Gaussian.
            cv::blur(small, small, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        }
        cv::resize(small, blurred, blurred.size(), 0, 0, cv::INTER_LINEAR);
        cv::Mat pixels(kHeight, kWidth, CV_8UC2, f.work.data());
        // The blend needs one weight a pixel, so reshape reads the 960 four-channel elements as
        // 1920 two-channel ones without copying.
        cv::blendLinear(pixels, blurred.reshape(2, kHeight), f.weights, f.inverse, mixed);
        // The result lands in `mixed`, not in the frame that `run` keeps alive, so it needs its
        // own guard.
        benchmark::DoNotOptimize(mixed.data);
    });
}

// A box or Gaussian blur of the full frame (Y0 U Y1 V as four channels, so
// chroma stays apart) and a per-pixel blend by the scaled mask.
template <bool Gaussian>
void BM_BlurCompositeCv(benchmark::State& state) {
    BlurFixture f;
    cv::Mat blurred(kHeight, kWidth / 2, CV_8UC4);
    cv::Mat mixed(kHeight, kWidth, CV_8UC2);
    f.run(state, [&] {
        cv::Mat quads(kHeight, kWidth / 2, CV_8UC4, f.work.data());
        // Chosen at compile time, so each registered variant contains just its own blur.
        if constexpr (Gaussian) {
            // With a sigma of 0 OpenCV derives it from the size: 0.3 x (7 - 1) + 0.8 = 2.6 for 15.
            // The window spans 15 rows but 30 pixels across, as each element is two pixels.
            cv::GaussianBlur(quads, blurred, cv::Size(15, 15), 0, 0, cv::BORDER_REPLICATE);
        } else {
            cv::blur(quads, blurred, cv::Size(15, 15), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        }
        cv::Mat pixels(kHeight, kWidth, CV_8UC2, f.work.data());
        cv::blendLinear(pixels, blurred.reshape(2, kHeight), f.weights, f.inverse, mixed);
        benchmark::DoNotOptimize(mixed.data);
    });
}

// --- mask scaling --------------------------------------------------------

void BM_ScaleMask(benchmark::State& state) {
    const auto mask = test_mask();
    std::vector<uint8_t> out(size_t(kWidth) * kHeight);
    CompositeScratch scratch;
    for (auto _ : state) {
        // From 256 x 144 to 1920 x 1080 is 7.5 times in both directions, so most output pixels
        // fall between mask samples.
        scale_mask(mask, 256, 144, kWidth, kHeight, out, scratch);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ScaleMaskCv(benchmark::State& state) {
    auto mask = test_mask();
    cv::Mat src(144, 256, CV_8UC1, mask.data());
    // cv::Mat takes only a non-const pointer; the cast is harmless because LUT just reads the
    // table.
    cv::Mat curve(1, 256, CV_8UC1, const_cast<uint8_t*>(mask_curve().data()));
    cv::Mat out(kHeight, kWidth, CV_8UC1);
    for (auto _ : state) {
        cv::resize(src, out, out.size(), 0, 0, cv::INTER_LINEAR);
        // The curve is applied after scaling, on all 2,073,600 output pixels, in place.
        cv::LUT(out, curve, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// --- preview conversion --------------------------------------------------

void BM_Yuy2ToRgba(benchmark::State& state) {
    const auto frame = test_frame(640, 360);
    for (auto _ : state) {
        // The returned picture is allocated inside the timed loop, so the figure includes that
        // cost.
        auto rgba = yuy2_to_rgba(frame, 640, 360);
        benchmark::DoNotOptimize(rgba.data());
    }
}

void BM_Yuy2ToRgbaCv(benchmark::State& state) {
    auto frame = test_frame(640, 360);
    cv::Mat src(360, 640, CV_8UC2, frame.data());
    for (auto _ : state) {
        cv::Mat rgba;  // a new picture each time, as ours allocates
        cv::cvtColor(src, rgba, cv::COLOR_YUV2RGBA_YUY2);
        benchmark::DoNotOptimize(rgba.data);
    }
}

// --- built-in backgrounds ------------------------------------------------

void BM_Builtin(benchmark::State& state, std::string_view id) {
    for (auto _ : state) {
        auto px = render_builtin_background(id, kWidth, kHeight);
        benchmark::DoNotOptimize(px->data());
    }
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);  // one core for every contestant
    // The names given here are the keys the summary looks up, so a rename must be made in both
    // places. Options such as UseRealTime add a suffix to the reported name and would break the
    // match too.
    benchmark::RegisterBenchmark("apply_effect_tables", BM_EffectTables)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ref/cv::LUT", BM_EffectTablesCvLut)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("blur_background+composite_person", BM_BlurComposite)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("blur_composite (one pass)", BM_BlurCompositeOnePass)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ref/reduced: cv::resize+3x cv::blur+cv::resize+cv::blendLinear",
                                 BM_BlurCompositeCvReduced)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ref/cv::blur+cv::blendLinear", BM_BlurCompositeCv<false>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ref/cv::GaussianBlur+cv::blendLinear", BM_BlurCompositeCv<true>)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scale_mask", BM_ScaleMask)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ref/cv::resize+cv::LUT", BM_ScaleMaskCv)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("yuy2_to_rgba/640x360", BM_Yuy2ToRgba)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ref/cv::cvtColor/640x360", BM_Yuy2ToRgbaCv)->Unit(benchmark::kMillisecond);
    // Registered in a loop because the names come from the table of backgrounds, so a new entry
    // gets its benchmark without a change here.
    for (const auto& b : kBuiltinBackgrounds) {
        benchmark::RegisterBenchmark(("render_builtin_background/" + std::string(b.id)).c_str(),
                                     BM_Builtin, b.id)
            ->Unit(benchmark::kMillisecond);
    }
    // Initialize removes the flags it knows from argv; whatever is left is reported and ends the
    // program before anything runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    // The reporter prints the usual table and also keeps each mean time for the summary.
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // One of our routines may stand in several rows, against a different reference in each. A
    // target of 0 means none is set, and the row shows a dash.
    const struct {
        const char* ours;
        const char* reference;
        double target_ms;
    } pairs[] = {
        {"apply_effect_tables", "ref/cv::LUT", 2.0},
        {"blur_background+composite_person", "ref/cv::blur+cv::blendLinear", 8.0},
        {"blur_background+composite_person", "ref/cv::GaussianBlur+cv::blendLinear", 8.0},
        {"blur_composite (one pass)", "ref/cv::blur+cv::blendLinear", 8.0},
        {"blur_composite (one pass)", "ref/reduced: cv::resize+3x cv::blur+cv::resize+cv::blendLinear", 8.0},
        {"scale_mask", "ref/cv::resize+cv::LUT", 0.0},
        {"yuy2_to_rgba/640x360", "ref/cv::cvtColor/640x360", 0.0},
    };
    // The column widths here must match those of the rows printed below.
    std::printf("\n%s\n%-34s %10s  %-62s %10s  %6s  %s\n", glimmerframe::bench::load_average().c_str(),
                "ours (1920x1080, one core)", "ms", "reference", "ms", "ratio", "target");
    for (const auto& p : pairs) {
        auto a = reporter.seconds.find(p.ours), b = reporter.seconds.find(p.reference);
        // A benchmark left out by a filter has no time, so its pair is skipped rather than printed
        // with a made-up figure.
        if (a == reporter.seconds.end() || b == reporter.seconds.end()) continue;
        const double ours = a->second * 1e3, ref = b->second * 1e3;
        std::string target = "-";
        if (p.target_ms > 0) {
            // Both conditions must hold: 7.5 ms against a target of 8 is still MISSED if the
            // reference took 6. Cutting 8.000000 to three characters gives 8.0, which suits
            // targets below 10.
            target = (ours <= p.target_ms && ours < ref ? "met (<= " : "MISSED (<= ") +
                     std::to_string(p.target_ms).substr(0, 3) + " ms, faster than reference)";
        }
        // A ratio below 1 means ours is faster: 3 ms against 6 ms prints 0.50.
        std::printf("%-34s %10.3f  %-62s %10.3f  %6.2f  %s\n", p.ours, ours, p.reference, ref,
                    ours / ref, target.c_str());
    }
    // A missed target shows only in the printed text, not in the exit code.
    return 0;
}
