// Frames out of arbitrary bytes, delivered in reads of varying size: the
// reader must never crash, never return a payload over the limit and never
// read past what a frame announces.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "link/tls.h"

using namespace glimmerframe;

namespace {

class FuzzSource : public ByteSource {
public:
    FuzzSource(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
    Result<size_t> read(std::span<uint8_t> dest) override {
        size_t n = std::min({dest.size(), chunk_, size_ - pos_});
        std::memcpy(dest.data(), data_ + pos_, n);
        pos_ += n;
        return n;
    }
    size_t pos() const { return pos_; }

private:
    const uint8_t* data_;
    size_t size_, chunk_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the read size and the buffer size.
    size_t chunk = 1 + data[0] % 64;
    size_t buffer = 1 + data[1] % 32;
    auto owned = std::make_unique<FuzzSource>(data + 2, size - 2, chunk);
    FuzzSource* source = owned.get();
    FrameReader reader(std::move(owned), buffer);
    size_t consumed = 0;
    for (;;) {
        auto f = reader.read_frame();
        if (!f.ok()) break;
        if (f->payload.size() > kMaxFramePayload) std::abort();
        consumed += kFrameHeaderSize + f->payload.size();
        if (consumed > size - 2 || source->pos() > size - 2) std::abort();
    }
    return 0;
}
