#include "engine/camera_sender.h"

#include <chrono>
#include <condition_variable>
#include <deque>

#include "base/logging.h"
#include "link/session.h"
#include "engine/engine.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;

// How often an idle sender looks whether its session has ended.
constexpr auto kSessionCheck = 200ms;

auto log() { return logging::get(kEngineLogTarget); }

}  // namespace

struct CameraRequestSender::Queue {
    explicit Queue(const std::shared_ptr<SessionShared>& s) : session(s) {}

    const std::weak_ptr<SessionShared> session;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<OutgoingRequest> items;  // guarded by mutex
    bool closed = false;                // guarded by mutex

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
            items.clear();
        }
        changed.notify_all();
    }
};

namespace {

// The queue's one writer; it holds the session only for each write.
void drain(std::shared_ptr<CameraRequestSender::Queue> queue, RequestWriter writer) {
    for (;;) {
        OutgoingRequest next;
        {
            std::unique_lock lock(queue->mutex);
            queue->changed.wait_for(lock, kSessionCheck, [&] { return queue->closed || !queue->items.empty(); });
            if (queue->closed) return;
            auto session = queue->session.lock();
            if (!session || !session->live.load()) {
                queue->closed = true;
                queue->items.clear();
                return;
            }
            if (queue->items.empty()) continue;
            next = std::move(queue->items.front());
            queue->items.pop_front();
        }
        auto session = queue->session.lock();
        if (!session) return;
        writer(*session, next);
    }
}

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

CameraRequestSender::~CameraRequestSender() {
    std::lock_guard lock(mutex_);
    if (current_) current_->close();
}

void CameraRequestSender::send(const std::shared_ptr<SessionShared>& session, OutgoingRequest request) {
    if (!session) return;
    std::shared_ptr<Queue> queue;
    bool fresh = false;
    {
        std::lock_guard lock(mutex_);
        if (!current_ || current_->session.lock() != session) {
            if (current_) current_->close();
            current_ = std::make_shared<Queue>(session);
            fresh = true;
        }
        queue = current_;
    }
    {
        std::lock_guard lock(queue->mutex);
        if (queue->closed) return;  // its session has ended
        if (const auto* camera = std::get_if<CameraRequest>(&request)) {
            const uint32_t fields = camera_request_fields(*camera);
            std::erase_if(queue->items, [&](const OutgoingRequest& queued) {
                const auto* older = std::get_if<CameraRequest>(&queued);
                return older && camera_request_fields(*older) == fields;
            });
        }
        queue->items.push_back(std::move(request));
    }
    queue->changed.notify_one();
    if (fresh) spawn_engine_thread([queue, writer = writer_] { drain(queue, writer); });
}

}  // namespace glimmerframe
