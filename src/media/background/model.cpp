#include "media/background/model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "base/assets.h"
#include "media/opencv_threads.h"

GF_DECLARE_ASSET(person_segmentation_onnx)

namespace glimmerframe {

namespace {

constexpr const char* kInputName = "input_1";

Error engine_error(const std::exception& e) {
    if (auto* cv_error = dynamic_cast<const cv::Exception*>(&e)) {
        return Error::message(cv_error->err.empty() ? std::string(cv_error->what()) : cv_error->err);
    }
    return Error::message(e.what());
}

}  // namespace

struct SegmentationModel::Impl {
    cv::dnn::Net net;
    std::vector<float> input = std::vector<float>(kModelInputBytes);
};

SegmentationModel::SegmentationModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SegmentationModel::SegmentationModel(SegmentationModel&&) noexcept = default;
SegmentationModel& SegmentationModel::operator=(SegmentationModel&&) noexcept = default;
SegmentationModel::~SegmentationModel() = default;

Result<std::vector<float>> SegmentationModel::infer(std::span<const std::uint8_t> rgb) {
    if (rgb.size() != kModelInputBytes) {
        return Error::message(fmt::format("segmenter input is {} bytes, expected {}", rgb.size(),
                                           kModelInputBytes));
    }
    // A table keeps each value exactly what b / 255.0 in double gave, at
    // a fraction of the cost of a divide per byte.
    static const std::array<float, 256> scale = [] {
        std::array<float, 256> t{};
        for (int b = 0; b < 256; ++b) t[b] = static_cast<float>(b / 255.0);
        return t;
    }();
    std::transform(rgb.begin(), rgb.end(), impl_->input.begin(),
                   [](std::uint8_t b) { return scale[b]; });
    // The graph takes NHWC and transposes itself; blobFromImage would make NCHW.
    const int shape[4] = {1, static_cast<int>(kModelHeight), static_cast<int>(kModelWidth), 3};
    cv::Mat blob(4, shape, CV_32F, impl_->input.data());
    try {
        impl_->net.setInput(blob, kInputName);
        cv::Mat out = impl_->net.forward();
        if (out.type() != CV_32F) {
            return Error::message(fmt::format("segmenter output has type {}, expected 32-bit floats",
                                               out.type()));
        }
        if (out.total() != kModelCells) {
            return Error::message(fmt::format("segmenter output has {} values, expected {}",
                                               out.total(), kModelCells));
        }
        if (!out.isContinuous()) out = out.clone();
        const float* values = out.ptr<float>();
        return std::vector<float>(values, values + kModelCells);
    } catch (const std::exception& e) {
        return engine_error(e);
    }
}

Result<SegmentationModel> load_segmentation_model_from(std::span<const unsigned char> onnx) {
    // One run costs about as much on one thread as spread over a pool,
    // which then spins and yields for the rest of each frame.
    keep_opencv_on_calling_thread();
    auto impl = std::make_unique<SegmentationModel::Impl>();
    try {
        impl->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(onnx.data()), onnx.size());
        if (impl->net.empty()) throw std::runtime_error("the model holds no layers");
    } catch (const std::exception& e) {
        return engine_error(e).context("reading the segmentation model");
    }
    try {
        // A fixed input shape lets the engine fold every shape once.
        impl->net.setInputShape(kInputName, {1, static_cast<int>(kModelHeight),
                                             static_cast<int>(kModelWidth), 3});
        impl->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        impl->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    } catch (const std::exception& e) {
        return engine_error(e).context("optimising the segmentation model");
    }
    SegmentationModel model(std::move(impl));
    // The first run allocates and fuses the layers: do it now, so a model
    // that cannot run fails here and not on every frame.
    std::vector<std::uint8_t> blank(kModelInputBytes, 0);
    auto warm = model.infer(blank);
    if (!warm.ok()) return std::move(warm).error().context("optimising the segmentation model");
    return model;
}

Result<SegmentationModel> load_segmentation_model() {
    return load_segmentation_model_from(GF_ASSET(person_segmentation_onnx));
}

Result<std::vector<std::uint8_t>> finish_mask(std::span<const float> output,
                                              const PersonMask* previous) {
    if (output.size() != kModelCells) {
        return Error::message(fmt::format("segmenter output has {} values, expected {}",
                                           output.size(), kModelCells));
    }
    const bool blend = previous != nullptr && previous->width == kModelWidth &&
                       previous->height == kModelHeight && previous->bytes.size() == kModelCells;
    std::vector<std::uint8_t> cells(kModelCells);
    for (std::size_t i = 0; i < kModelCells; ++i) {
        float v = output[i];
        v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
        float w = v * 255.0f;
        if (blend) w = 0.5f * w + 0.5f * static_cast<float>(previous->bytes[i]);
        // w lies in [0, 255]: adding a half in double rounds halves up as
        // lround does (no float sum reaches the next integer early), without
        // the library call.
        cells[i] = static_cast<std::uint8_t>(static_cast<int>(static_cast<double>(w) + 0.5));
    }
    // 3 x 3 box, indices outside the grid replaced by the nearest edge: the
    // sums across each row first, then three of those down.
    const std::size_t w = kModelWidth, h = kModelHeight;
    std::vector<std::uint16_t> across(kModelCells);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* c = cells.data() + y * w;
        std::uint16_t* a = across.data() + y * w;
        a[0] = static_cast<std::uint16_t>(2 * c[0] + c[1]);
        for (std::size_t x = 1; x + 1 < w; ++x) a[x] = static_cast<std::uint16_t>(c[x - 1] + c[x] + c[x + 1]);
        a[w - 1] = static_cast<std::uint16_t>(c[w - 2] + 2 * c[w - 1]);
    }
    std::vector<std::uint8_t> out(kModelCells);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint16_t* up = across.data() + (y == 0 ? 0 : y - 1) * w;
        const std::uint16_t* mid = across.data() + y * w;
        const std::uint16_t* down = across.data() + std::min(y + 1, h - 1) * w;
        std::uint8_t* o = out.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
            const unsigned sum = unsigned{up[x]} + mid[x] + down[x];
            o[x] = static_cast<std::uint8_t>((sum + 4) / 9);
        }
    }
    return out;
}

}  // namespace glimmerframe
