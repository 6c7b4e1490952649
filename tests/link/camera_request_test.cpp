// A camera request travels as one frame of type 3 holding its compact JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "helpers/tls_peer.h"
#include "link/pairing.h"
#include "link/session.h"
#include "records/wire.h"
#include "link/tls.h"

using namespace glimmerframe;
namespace fs = std::filesystem;

// Sends a camera request over a real TLS link to a peer that echoes, and reads the frame back, so
// the bytes checked have crossed the link. The identity supplies the TLS settings, the handshake
// gives the peer's fingerprint, and the link is opened from both. After a shutdown, the same write
// has to fail.
TEST(CameraRequestTest, SentAsOneFrameAndErrorsPassThrough) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/gf-camreq-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    auto identity = load_identity(dir);
    ASSERT_TRUE(identity.ok()) << identity.error().to_string();

    gf_test::TlsPeer peer({"--mode", "echo"});
    int fd = gf_test::connect_loopback(peer.port());
    ASSERT_GE(fd, 0);
    auto conn = tls_handshake(*(*identity)->tls_config, fd);
    ASSERT_TRUE(conn.ok()) << conn.error().to_string();
    // The fingerprint is read first because the connection is moved into the link below.
    auto fp = tls_peer_fingerprint(**conn);
    ASSERT_TRUE(fp.has_value());
    auto ends = open_tls_link(std::move(*conn), *fp, fd);
    ASSERT_TRUE(ends.ok()) << ends.error().to_string();

    CameraRequest request;
    request.camera = "1";
    request.zoom = 2.0;
    request.audio = true;
    ASSERT_TRUE(write_camera_request(*ends->link, request).ok());
    auto frame = ends->reader->read_frame();
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    EXPECT_EQ(frame->type, 3);
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), R"({"camera":"1","zoom":2.0,"audio":true})");

    // Once the link is shut down the write fails with the link's own error.
    tls_shutdown(*ends->link);
    auto after = write_camera_request(*ends->link, request);
    ASSERT_FALSE(after.ok());
    // Sending the same frame directly gives the expected error, so no message text is fixed here.
    auto direct = write_frame(*ends->link, frame_type::kCameraRequest, camera_request_json(request));
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(after.error().to_string(), direct.error().to_string());
    fs::remove_all(dir);
}
