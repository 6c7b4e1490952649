// Picture headers as the strip reads them, from a descriptor, with the format
// its file name claims (either, whatever the content): no input may crash the
// header parsing, and what the header promises must hold for the decode.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/picture_reader.h"

namespace {

using glimmerframe::PictureFormat;
using glimmerframe::PictureReader;
using glimmerframe::PictureSize;

// Small enough to keep each run quick; a thumbnail's decode fits in it.
constexpr std::uint64_t kMaxDecodeBytes = 16u << 20;

void read(const std::uint8_t* data, std::size_t size, PictureFormat format) {
    const int fd = memfd_create("picture", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    auto reader = PictureReader::open(fd, format);
    if (!reader.ok()) return;
    const PictureSize full = (*reader)->size();
    const PictureSize wanted{160, 90};
    const PictureSize out = (*reader)->decoded_size(wanted);
    // Never larger than the picture, and no smaller than wanted unless whole.
    if (out.width > full.width || out.height > full.height) std::abort();
    const bool whole = out.width == full.width && out.height == full.height;
    if (!whole && (out.width < wanted.width || out.height < wanted.height)) std::abort();
    const std::uint64_t cost = (*reader)->decode_bytes(wanted);
    if (cost < out.width * out.height * 4) std::abort();
    if (cost > kMaxDecodeBytes) return;
    auto picture = (*reader)->decode(wanted);
    if (picture.ok() && (picture->width != out.width || picture->height != out.height ||
                         picture->rgba.size() != out.width * out.height * 4)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read(data, size, PictureFormat::Png);
    read(data, size, PictureFormat::Jpeg);
    return 0;
}
