// The tray icon's pictures: the logo in the sizes the desktop's panel asks
// for, scaled with a Lanczos filter of radius 3.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/tray.h"
#include "media/picture.h"

namespace glimmerframe {

inline constexpr std::int32_t kTrayIconSizes[] = {22, 32, 48, 64};

// Separable radius-3 Lanczos resampling of an RGBA picture; a picture that
// already has the size is copied unchanged.
Picture lanczos3_resize(const Picture& picture, std::uint64_t width, std::uint64_t height);

// The logo PNG in every tray size as ARGB; none when it does not decode.
std::vector<IconPixmap> tray_pixmaps(std::span<const std::uint8_t> png);

}  // namespace glimmerframe
