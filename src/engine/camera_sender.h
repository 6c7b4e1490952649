// Writes camera and key-frame requests to the live phone session in the
// order they were made: one queue per session, drained by one thread that
// ends with its session and drops what is left.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include "link/session_status.h"
#include "records/effects.h"
#include "records/settings.h"
#include "records/wire.h"

namespace glimmerframe {

// The empty frame of type 18.
struct KeyFrameRequest {};

using OutgoingRequest = std::variant<CameraRequest, KeyFrameRequest>;

// Which fields a camera request sets, one bit each in declared order.
uint32_t camera_request_fields(const CameraRequest& request);

// Puts one request on the session's link.
using RequestWriter = std::function<void(SessionShared& session, const OutgoingRequest& request)>;
void write_request(SessionShared& session, const OutgoingRequest& request);

class CameraRequestSender {
public:
    // `writer` is write_request but in tests that hold the writer back.
    explicit CameraRequestSender(RequestWriter writer = write_request) : writer_(std::move(writer)) {}
    ~CameraRequestSender();
    CameraRequestSender(const CameraRequestSender&) = delete;
    CameraRequestSender& operator=(const CameraRequestSender&) = delete;

    // Queues a request for `session`. The queue of an earlier session is
    // closed first. A queued camera request that sets exactly the same
    // fields is replaced: the newer one goes to the end of the queue.
    void send(const std::shared_ptr<SessionShared>& session, OutgoingRequest request);

    struct Queue;

private:
    const RequestWriter writer_;
    std::mutex mutex_;
    std::shared_ptr<Queue> current_;  // guarded by mutex_
};

}  // namespace glimmerframe
