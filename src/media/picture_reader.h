// Picture files read small, for thumbnails: the header first, so that the
// caller knows what a decode will cost before any pixel exists, then a
// decode no larger than needed. JPEG decodes straight to 1/8 .. 8/8 of its
// size through libjpeg's DCT scaling; PNG only at its full size.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "media/picture.h"

namespace glimmerframe {

enum class PictureFormat { Png, Jpeg };

class PictureReader {
public:
    // Takes `fd` (closed with the reader, also on failure), reads it through
    // an 8 KiB buffer up to the end of the header. A file whose content is
    // not `format` is an error.
    static Result<std::unique_ptr<PictureReader>> open(int fd, PictureFormat format);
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

protected:
    PictureSize size_;
};

}  // namespace glimmerframe
