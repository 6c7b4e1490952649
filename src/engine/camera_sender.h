// Writes camera and key-frame requests to the live phone session in the
// order they were made: one queue for the current session, drained by one
// writer thread that the sender starts and joins. A session's end drops what
// is left of its queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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
    explicit CameraRequestSender(RequestWriter writer = write_request);
    // Drops what is queued, waits for a write in progress and joins the writer.
    ~CameraRequestSender();
    CameraRequestSender(const CameraRequestSender&) = delete;
    CameraRequestSender& operator=(const CameraRequestSender&) = delete;

    // Queues a request for `session`. The queue of an earlier session is
    // dropped first, and a session that has ended takes none. A queued camera
    // request that sets exactly the same fields is replaced: the newer one
    // goes to the end of the queue.
    void send(const std::shared_ptr<SessionShared>& session, OutgoingRequest request);

private:
    void drain();

    const RequestWriter writer_;
    std::mutex mutex_;
    std::condition_variable wake_;            // a request queued, or stopping
    std::weak_ptr<SessionShared> session_;    // whose queue items_ is; guarded by mutex_
    std::deque<OutgoingRequest> items_;       // guarded by mutex_
    bool stopping_ = false;                   // guarded by mutex_
    std::thread thread_;                      // the writer; started last
};

}  // namespace glimmerframe
