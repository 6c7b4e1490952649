// Deterministic pictures for the pixel tests and their checksums.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace glimmerframe::testing {

// Hex SHA-256 of a byte buffer.
std::string sha256_hex(std::span<const uint8_t> bytes);

// A YUY2 frame with varied luma and chroma in every row and column.
std::vector<uint8_t> patterned_yuy2(uint64_t width, uint64_t height);

// A 256 x 144 person mask: a soft blob in the lower middle.
std::vector<uint8_t> blob_mask();

}  // namespace glimmerframe::testing
