// The one PNG and JPEG reader: the header first, so that the caller knows
// what a decode will cost before any pixel exists, then a decode no larger
// than needed. JPEG decodes straight to 1/8 .. 8/8 of its size through
// libjpeg's DCT scaling; PNG only at its full size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "media/picture.h"

namespace glimmerframe {

enum class PictureFormat { Png, Jpeg };

// The format the first bytes announce (8 are enough), if any.
std::optional<PictureFormat> picture_format_of(std::span<const std::uint8_t> head);

class PictureReader {
public:
    // Takes `fd` (closed with the reader, also on failure), reads it through
    // an 8 KiB buffer up to the end of the header. A file whose content is
    // not `format` is an error.
    static Result<std::unique_ptr<PictureReader>> open(int fd, PictureFormat format);
    // The same over bytes in memory, which must outlive the reader.
    static Result<std::unique_ptr<PictureReader>> open(std::span<const std::uint8_t> data, PictureFormat format);
    virtual ~PictureReader() = default;

    // The size the header gives.
    PictureSize size() const { return size_; }
    // The smallest size the decoder gives directly that is at least `wanted`
    // both ways, or the full size.
    virtual PictureSize decoded_size(PictureSize wanted) const = 0;
    // What a decode to decoded_size(wanted) holds at most: its pixels and
    // what the decoder keeps meanwhile.
    virtual std::uint64_t decode_bytes(PictureSize wanted) const = 0;
    // RGBA at decoded_size(wanted); once per reader.
    virtual Result<Picture> decode(PictureSize wanted) = 0;

    // The coefficients of the whole picture that a progressive JPEG keeps
    // while it decodes; 0 for other files.
    std::uint64_t progressive_bytes() const { return progressive_bytes_; }
    // Damaged data that the decoder went past (JPEG fills in what is
    // missing): its last complaint, empty when none.
    const std::string& damage() const { return damage_; }

protected:
    PictureSize size_;
    std::uint64_t progressive_bytes_ = 0;
    std::string damage_;
};

}  // namespace glimmerframe
