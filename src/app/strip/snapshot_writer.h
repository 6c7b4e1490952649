// Writes one processed frame as a JPEG capture, on a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace glimmerframe {

// "strerror text (os error N)", the way the strip shows a system error.
std::string os_error_text(int errnum);

// Baseline JPEG, quality 92, no chroma subsampling, JFIF 1.02.
Result<std::vector<std::uint8_t>> encode_snapshot_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                       std::uint32_t height);

// Creates `folder`, encodes the YUY2 frame and moves it into place under a
// fresh capture name, never over an existing file. A failure leaves no file.
Result<std::filesystem::path> write_snapshot(std::filesystem::path folder, std::vector<std::uint8_t> yuy2,
                                             std::uint32_t width, std::uint32_t height,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace glimmerframe
