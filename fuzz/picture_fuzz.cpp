// PNG and JPEG files from outside: no input may crash the decoders or get
// past the size limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small limits keep each run quick; the checks are the same.
    const glimmerframe::PictureLimits limits{1024, 1024, 4u * 1024 * 1024};
    auto picture = glimmerframe::decode_picture(std::span<const std::uint8_t>(data, size), limits);
    if (picture.ok()) {
        if (picture->width == 0 || picture->height == 0 || picture->width > limits.max_width ||
            picture->height > limits.max_height || picture->rgba.size() != picture->width * picture->height * 4) {
            std::abort();
        }
    }
    return 0;
}
