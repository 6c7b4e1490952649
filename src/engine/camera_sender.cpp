/*
 * Hands requests for the phone from calling threads to a single writer thread. send files each
 * request in a queue tied to one session; drain takes them off the front and passes them to the
 * writer callback, by default write_request. One mutex guards the queue, its session and the stop
 * flag, and it is released before the callback runs, so a slow write does not hold up send.
 */
#include "engine/camera_sender.h"

#include <string>
#include <system_error>

#include "base/logging.h"
#include "base/panic.h"
#include "link/session.h"
#include "engine/engine.h"
#include "link/tls.h"

namespace glimmerframe {
namespace {

auto log() { return logging::get(kEngineLogTarget); }

}  // namespace

void write_request(SessionShared& session, const OutgoingRequest& request) {
    if (!session.link) return;
    if (const auto* camera = std::get_if<CameraRequest>(&request)) {
        Status sent = write_camera_request(*session.link, *camera);
        if (!sent.ok()) log()->warn("could not send settings to the phone: {}", sent.error().text());
    } else {
        // A lost key-frame request only delays the picture.
        (void)write_frame(*session.link, frame_type::kKeyFrameRequest, std::string_view{});
    }
}

// Only presence counts, not the values: a request with just width and fps gives 2 + 8 = 10,
// whatever they are set to.
uint32_t camera_request_fields(const CameraRequest& r) {
    const bool set[] = {r.camera.has_value(), r.width.has_value(),  r.height.has_value(),
                        r.fps.has_value(),    r.codec.has_value(),  r.bitrate.has_value(),
                        r.zoom.has_value(),   r.torch.has_value(),  r.stabilization.has_value(),
                        r.mirror.has_value(), r.audio.has_value()};
    uint32_t bits = 0;
    for (size_t i = 0; i < std::size(set); ++i)
        if (set[i]) bits |= 1u << i;
    return bits;
}

CameraRequestSender::CameraRequestSender(RequestWriter writer) : writer_(std::move(writer)) {
    try {
        thread_ = std::thread([this] { drain(); });
    } catch (const std::system_error& e) {
        panic(std::string("failed to spawn thread: ") + e.what());
    }
}

CameraRequestSender::~CameraRequestSender() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the writer cannot miss it between testing its wait condition
        // and going to sleep.
        stopping_ = true;
        items_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

// The one writer; it holds the session only for each write. A request for a
// session that has ended is dropped with the rest of its queue when the
// writer comes to it, so the end needs no wake-up of its own.
void CameraRequestSender::drain() {
    for (;;) {
        OutgoingRequest next;
        std::shared_ptr<SessionShared> session;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (stopping_) return;
            // The shared pointer taken here keeps the session alive through the write, which
            // happens after the mutex is released.
            session = session_.lock();
            if (!session || !session->live.load()) {
                items_.clear();
                continue;
            }
            next = std::move(items_.front());
            items_.pop_front();
        }
        writer_(*session, next);
    }
}

void CameraRequestSender::send(const std::shared_ptr<SessionShared>& session, OutgoingRequest request) {
    if (!session) return;
    {
        std::lock_guard lock(mutex_);
        // An expired session_ locks to null, which also differs from the caller's session, so its
        // leftovers go too.
        if (session_.lock() != session) {
            items_.clear();
            session_ = session;
        }
        if (!session->live.load()) {  // its session has ended
            items_.clear();
            return;
        }
        if (const auto* camera = std::get_if<CameraRequest>(&request)) {
            const uint32_t fields = camera_request_fields(*camera);
            // Width alone (mask 2) does not replace a queued width and height (mask 6), as that
            // would lose the height. Key-frame requests are left in place.
            std::erase_if(items_, [&](const OutgoingRequest& queued) {
                const auto* older = std::get_if<CameraRequest>(&queued);
                return older && camera_request_fields(*older) == fields;
            });
        }
        items_.push_back(std::move(request));
    }
    wake_.notify_one();
}

}  // namespace glimmerframe
