#include "app/strip/thumbnails.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/text.h"
#include "media/gst.h"
#include "media/picture.h"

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

std::optional<ThumbnailPicture> video_thumbnail(const fs::path& path) {
    auto parsed = parse_pipeline(kVideoThumbnail);
    if (!parsed.ok()) return std::nullopt;
    ElementPtr pipeline = std::move(*parsed);
    ElementPtr src = find_element(pipeline.get(), "src");
    if (!src) return std::nullopt;
    g_object_set(src.get(), "location", utf8_lossy(path.string()).c_str(), nullptr);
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

// The content must be what the extension says: PNG or JPEG only.
bool content_matches(const fs::path& path, const std::string& ext) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[8] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    if (ext == "png") return std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
    return head[0] == 0xFF && head[1] == 0xD8;
}

std::optional<ThumbnailPicture> picture_thumbnail(const fs::path& path) {
    const std::string ext = lower_extension(path);
    if (ext != "png" && ext != "jpg" && ext != "jpeg") return std::nullopt;
    if (!content_matches(path, ext)) return std::nullopt;
    auto decoded = read_picture_file(path.string());
    if (!decoded.ok() || decoded->width == 0 || decoded->height == 0) return std::nullopt;
    const auto [w, h] = thumbnail_fit(decoded->width, decoded->height);
    Picture small = shrink_picture(*decoded, w, h);
    return ThumbnailPicture{w, h, std::move(small.rgba)};
}

}  // namespace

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

std::optional<ThumbnailPicture> make_thumbnail(const fs::path& path, CaptureKind kind) {
    return kind == CaptureKind::Recording ? video_thumbnail(path) : picture_thumbnail(path);
}

void thumbnail_worker(std::shared_ptr<ThumbnailChannel> tx, fs::path path, CaptureKind kind) {
    auto picture = make_thumbnail(path, kind);
    (void)tx->send(ThumbnailResult{std::move(path), std::move(picture)});
}

}  // namespace glimmerframe
