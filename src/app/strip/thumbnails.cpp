#include "app/strip/thumbnails.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "app/strip/capture_check.h"
#include "media/first_video_frame.h"
#include "media/picture.h"
#include "media/picture_reader.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Decoded from the descriptor that was checked: opening the path again could
// reach another file put there since, a FIFO that blocks for ever among them.
std::optional<ThumbnailPicture> video_thumbnail(const fs::path& path, const std::function<bool()>& give_up) {
    const int fd = open_without_blocking(path);
    if (fd < 0) return std::nullopt;
    std::optional<ThumbnailPicture> picture;
    if (is_regular(fd)) {
        if (auto lease = thumbnail_memory().acquire(kVideoThumbnailCharge, give_up)) {
            read_first_video_frame(fd, [&](std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
                picture = rgba_picture_from_frame(width, height, rgba);
            });
        }
    }
    ::close(fd);
    return picture;
}

// The content must be what the extension says: PNG or JPEG only. The
// header tells the cost before anything is decoded; a picture over the pixel
// budget or the memory cap is refused, and the decode waits for its share.
std::optional<ThumbnailPicture> picture_thumbnail(const fs::path& path, const std::function<bool()>& give_up) {
    const std::string ext = lower_extension(path);
    if (ext != "png" && ext != "jpg" && ext != "jpeg") return std::nullopt;
    const int fd = open_without_blocking(path);
    if (fd < 0) return std::nullopt;
    if (!is_regular(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    auto reader = PictureReader::open(fd, ext == "png" ? PictureFormat::Png : PictureFormat::Jpeg);
    if (!reader.ok()) return std::nullopt;
    const PictureSize size = (*reader)->size();
    if (size.width == 0 || size.height == 0) return std::nullopt;
    const auto [w, h] = thumbnail_fit(size.width, size.height);
    const PictureSize wanted{w, h};
    const PictureSize decoded = (*reader)->decoded_size(wanted);
    if (decoded.width * decoded.height > kThumbnailPixelBudget) return std::nullopt;
    const std::uint64_t need = (*reader)->decode_bytes(wanted) + std::uint64_t{w} * h * 4;
    auto lease = thumbnail_memory().acquire(need, give_up);
    if (!lease) return std::nullopt;
    auto picture = (*reader)->decode(wanted);
    if (!picture.ok()) return std::nullopt;
    Picture small = shrink_picture(*picture, w, h);
    return ThumbnailPicture{w, h, std::move(small.rgba)};
}

}  // namespace

MemoryBudget& thumbnail_memory() {
    static MemoryBudget budget(kThumbnailMemoryCap);
    return budget;
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_fit(std::uint64_t width, std::uint64_t height) {
    const double factor = std::min(double(kThumbnailBox) / double(width), double(kThumbnailBox) / double(height));
    auto scaled = [&](std::uint64_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(double(v) * factor)));
    };
    return {scaled(width), scaled(height)};
}

std::optional<ThumbnailPicture> rgba_picture_from_frame(std::uint32_t width, std::uint32_t height,
                                                        std::span<const std::uint8_t> mapped) {
    const std::size_t need = std::size_t{width} * height * 4;
    if (mapped.size() < need) return std::nullopt;
    return ThumbnailPicture{width, height, std::vector<std::uint8_t>(mapped.begin(), mapped.begin() + need)};
}

std::optional<ThumbnailPicture> make_thumbnail(const fs::path& path, CaptureKind kind,
                                               const std::function<bool()>& give_up) {
    return kind == CaptureKind::Recording ? video_thumbnail(path, give_up) : picture_thumbnail(path, give_up);
}

void thumbnail_worker(std::shared_ptr<ThumbnailChannel> tx, fs::path path, CaptureKind kind) {
    // A worker still waiting for memory when the strip is gone stops there.
    auto picture = make_thumbnail(path, kind, [&] { return tx->closed(); });
    (void)tx->send(ThumbnailResult{std::move(path), std::move(picture)});
}

}  // namespace glimmerframe
