// Paints a text as a QR code (level M, smallest version) in a square, with
// the symbols of the last four texts kept so a steady dialog only paints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme.h"

namespace glimmerframe {

// One encoded symbol: width x width modules, row by row; non-zero is dark.
struct QrSymbol {
    int width = 0;
    std::vector<std::uint8_t> modules;
};

// Encodes without the cache; none when the text does not fit version 40.
std::optional<QrSymbol> encode_qr(std::string_view text);

// The symbol of `text` from the cache, encoding it on a miss; the cache holds
// the four texts encoded last, in the order of their first encoding.
std::optional<QrSymbol> cached_qr(std::string_view text);

// For tests: the cached texts, oldest first, and how many encodings the cache has made.
std::vector<std::string> qr_cache_texts();
std::uint64_t qr_cache_encodings();

// Where the module in `column` and `row` is painted in a square of `side` at
// `square_min`: a quiet zone of 2.5 modules, and 0.6 pt of overlap with its
// right and lower neighbours.
Rect qr_module_rect(ImVec2 square_min, float side, int width, int column, int row);

// Reserves a side x side square at the current place and paints the code of
// `text` into it; the square answers to hovering only and is labelled "QR code".
void pairing_qr_painter(std::string_view text, float side);

}  // namespace glimmerframe
