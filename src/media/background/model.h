// The person-segmentation network: an ONNX model compiled into the library,
// run with OpenCV DNN on a 256 x 144 RGB copy of a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace glimmerframe {

inline constexpr std::size_t kModelWidth = 256;
inline constexpr std::size_t kModelHeight = 144;
inline constexpr std::size_t kModelInputBytes = kModelWidth * kModelHeight * 3;  // 110,592
inline constexpr std::size_t kModelCells = kModelWidth * kModelHeight;           // 36,864

// A published person mask: 256 x 144 bytes, row-major, 0 background to
// 255 person. Immutable once published.
struct PersonMask {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = kModelWidth;
    std::uint64_t height = kModelHeight;
};

// The loaded and prepared network. Owned by the thread that runs it.
class SegmentationModel {
public:
    SegmentationModel(SegmentationModel&&) noexcept;
    SegmentationModel& operator=(SegmentationModel&&) noexcept;
    ~SegmentationModel();

    // One inference on 256 x 144 RGB bytes (0..255); the raw network output,
    // or an engine error.
    Result<std::vector<float>> infer(std::span<const std::uint8_t> rgb);

private:
    struct Impl;
    explicit SegmentationModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend Result<SegmentationModel> load_segmentation_model_from(std::span<const unsigned char>);
};

// Loads the built-in model, fixes its input to [1, 144, 256, 3] and prepares
// it with one run on a blank picture.
Result<SegmentationModel> load_segmentation_model();
// The same for any ONNX bytes (tests use it with broken ones).
Result<SegmentationModel> load_segmentation_model_from(std::span<const unsigned char> onnx);

// The post-processing alone: clamp to [0, 1] (NaN as 0), scale to 0..255,
// average with `previous` when it is a whole 256 x 144 mask, round, then a
// 3 x 3 box with replicated edges.
Result<std::vector<std::uint8_t>> finish_mask(std::span<const float> output,
                                              const PersonMask* previous);

}  // namespace glimmerframe
