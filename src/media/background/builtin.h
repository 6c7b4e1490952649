// Replacement backgrounds computed rather than stored: soft gradients with a
// fine dither and, for some, out-of-focus light discs. The same name and
// size always give the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace glimmerframe {

struct BuiltinBackground {
    std::string_view id;
    std::string_view label;
};

// In the order the picker lists them.
inline constexpr std::array<BuiltinBackground, 5> kBuiltinBackgrounds{{
    {"studio", "Studio"},
    {"warm-wall", "Warm wall"},
    {"dusk", "Dusk"},
    {"ocean", "Ocean"},
    {"mint", "Mint"},
}};

// RGBA (alpha 255) of width x height, or nothing when `id` is not one of
// the built-in names (compared exactly). A zero size gives an empty buffer.
std::optional<std::vector<uint8_t>> render_builtin_background(std::string_view id, uint64_t width,
                                                              uint64_t height);

}  // namespace glimmerframe
