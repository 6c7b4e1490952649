#include "app/strip/thumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "base/text.h"
#include "media/gst.h"
#include "media/picture.h"
#include "media/picture_reader.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

constexpr const char* kVideoThumbnail =
    "filesrc name=src ! decodebin ! videoconvert ! videoflip video-direction=auto ! videoscale ! "
    "video/x-raw,format=RGBA,width=320,pixel-aspect-ratio=1/1 ! appsink name=out sync=false max-buffers=1";
constexpr GstClockTime kPrerollWait = 5 * GST_SECOND;

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

int open_without_blocking(const fs::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool is_regular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// One decoding thread: each thread of a frame-threaded decoder holds frames
// of its own, hundreds of megabytes for one first frame of a 4K stream.
void decode_on_one_thread(GstBin*, GstBin*, GstElement* element, gpointer) noexcept {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
        g_object_set(element, "max-threads", 1, nullptr);
}

std::optional<ThumbnailPicture> video_thumbnail(const fs::path& path, const std::function<bool()>& give_up) {
    if (!check_capture_file(path).regular) return std::nullopt;
    auto lease = thumbnail_memory().acquire(kVideoThumbnailCharge, give_up);
    if (!lease) return std::nullopt;
    auto parsed = parse_pipeline(kVideoThumbnail);
    if (!parsed.ok()) return std::nullopt;
    ElementPtr pipeline = std::move(*parsed);
    ElementPtr src = find_element(pipeline.get(), "src");
    if (!src) return std::nullopt;
    g_object_set(src.get(), "location", utf8_lossy(path.string()).c_str(), nullptr);
    g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(decode_on_one_thread), nullptr);
    ElementPtr out = find_element(pipeline.get(), "out");
    if (!out || !GST_IS_APP_SINK(out.get())) return std::nullopt;
    if (gst_element_set_state(pipeline.get(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        // Whatever half-started must not be disposed of outside NULL.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return std::nullopt;
    }
    SamplePtr sample(gst_app_sink_try_pull_preroll(GST_APP_SINK(out.get()), kPrerollWait));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (!sample) return std::nullopt;
    GstCaps* caps = gst_sample_get_caps(sample.get());
    const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    gint width = 0, height = 0;
    if (!s || !gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) ||
        width <= 0 || height <= 0)
        return std::nullopt;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return std::nullopt;
    auto picture = rgba_picture_from_frame(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                           std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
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

MemoryBudget::Lease::~Lease() {
    if (!budget_) return;
    {
        std::lock_guard lock(budget_->mutex_);
        budget_->held_ -= bytes_;
    }
    budget_->freed_.notify_all();
}

std::optional<MemoryBudget::Lease> MemoryBudget::acquire(std::uint64_t bytes, const std::function<bool()>& give_up) {
    if (bytes > cap_) return std::nullopt;
    std::unique_lock lock(mutex_);
    while (held_ + bytes > cap_) {
        if (give_up && give_up()) return std::nullopt;
        freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    held_ += bytes;
    return Lease(this, bytes);
}

std::uint64_t MemoryBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

MemoryBudget& thumbnail_memory() {
    static MemoryBudget budget(kThumbnailMemoryCap);
    return budget;
}

CaptureFileCheck check_capture_file(const fs::path& path) {
    CaptureFileCheck check;
    const int fd = open_without_blocking(path);
    if (fd < 0) return check;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        check.regular = S_ISREG(st.st_mode);
        check.stamp = stamp_of(st);
    }
    ::close(fd);
    return check;
}

std::optional<FileStamp> current_file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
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
