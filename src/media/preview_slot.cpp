/*
 * Keeps the newest preview, thumbnail and snapshot, each behind its own mutex. Frames are replaced
 * as whole objects through shared pointers, so a reader keeps the frame it took while newer ones
 * arrive.
 */
#include "media/preview_slot.h"

#include <utility>

namespace glimmerframe {

std::shared_ptr<const PreviewFrame> PreviewSlot::latest_preview() {
    std::lock_guard lock(preview_mu_);
    return preview_;
}

std::shared_ptr<const PreviewFrame> PreviewSlot::latest_thumbnail() {
    std::lock_guard lock(thumbnail_mu_);
    return thumbnail_;
}

std::optional<Snapshot> PreviewSlot::take_snapshot() {
    std::lock_guard lock(snapshot_mu_);
    std::optional<Snapshot> out = std::move(snapshot_);
    // A moved-from optional still holds a value, so without this has_snapshot would stay true.
    snapshot_.reset();
    return out;
}

bool PreviewSlot::has_snapshot() {
    std::lock_guard lock(snapshot_mu_);
    return snapshot_.has_value();
}

void PreviewSlot::store_snapshot(Snapshot snapshot) {
    std::lock_guard lock(snapshot_mu_);
    snapshot_ = std::move(snapshot);
}

namespace {
void store_next(std::mutex& mu, std::shared_ptr<const PreviewFrame>& field, std::vector<uint8_t> bytes,
                uint32_t width, uint32_t height) {
    // Built before the lock is taken, so readers wait only for the numbering and the swap.
    auto frame = std::make_shared<PreviewFrame>();
    frame->bytes = std::move(bytes);
    frame->width = width;
    frame->height = height;
    std::lock_guard lock(mu);
    // Read under the lock, so two writers cannot give out the same number.
    frame->seq = field ? field->seq + 1 : 0;
    field = std::move(frame);
}
}  // namespace

void PreviewSlot::store_preview(std::vector<uint8_t> bytes, uint32_t width, uint32_t height) {
    store_next(preview_mu_, preview_, std::move(bytes), width, height);
}

void PreviewSlot::store_thumbnail(std::vector<uint8_t> bytes, uint32_t width, uint32_t height) {
    store_next(thumbnail_mu_, thumbnail_, std::move(bytes), width, height);
}

}  // namespace glimmerframe
