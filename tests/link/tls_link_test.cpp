// The framed TLS link against a stand-in phone (tests/support/tls_peer.py)
// on the loopback interface, and the frame reader over plain bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "helpers/temp_dir.h"
#include "helpers/tls_peer.h"
#include "link/pairing.h"
#include "link/tls.h"

using namespace glimmerframe;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using glimmerframe::testing::TempDir;

namespace {

// One identity for the whole program: making keys is not what these tests are about.
std::shared_ptr<const Identity> test_identity() {
    static TempDir dir("gf-tls");
    static auto identity = [] {
        auto r = load_identity(dir.path());
        if (!r.ok()) throw std::runtime_error(r.error().to_string());
        return *r;
    }();
    return identity;
}

struct Connected {
    LinkEnds ends;
    Fingerprint phone;
};

Result<Connected> dial(const gf_test::TlsPeer& peer, std::chrono::milliseconds read_timeout = 10s) {
    int fd = gf_test::connect_loopback(peer.port(), read_timeout);
    if (fd < 0) return Error::message("connect failed");
    auto conn = tls_handshake(*test_identity()->tls_config, fd);
    if (!conn.ok()) {
        ::close(fd);
        return std::move(conn).error();
    }
    auto fp = tls_peer_fingerprint(**conn);
    if (!fp) return Error::message("no peer certificate");
    GF_TRY(LinkEnds ends, open_tls_link(std::move(*conn), *fp, fd));
    return Connected{std::move(ends), *fp};
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

namespace {

// A server whose CertificateVerify is signed by a key other than its
// certificate's: OpenSSL only lets a key that matches the certificate be
// installed, so the installed key answers to the certificate's public key
// but signs through a method that uses a second key.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
EC_KEY* g_impostor = nullptr;

int sign_with_impostor(int type, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen,
                       const BIGNUM*, const BIGNUM*, EC_KEY*) {
    return ECDSA_sign(type, dgst, dlen, sig, siglen, g_impostor);
}

class InProcessServer {
public:
    explicit InProcessServer(bool sign_with_other_key) {
        auto pem = generate_identity_pem();
        if (!pem.ok()) throw std::runtime_error("no certificate");
        BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        SSL_CTX_use_certificate(ctx_, cert);
        if (sign_with_other_key) {
            EVP_PKEY* other = EVP_EC_gen("P-256");
            g_impostor = EVP_PKEY_get1_EC_KEY(other);
            EVP_PKEY_free(other);
            method_ = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
            EC_KEY_METHOD* method = method_;
            int (*sign_setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
            ECDSA_SIG* (*sign_sig)(const unsigned char*, int, const BIGNUM*, const BIGNUM*, EC_KEY*) = nullptr;
            EC_KEY_METHOD_get_sign(EC_KEY_OpenSSL(), nullptr, &sign_setup, &sign_sig);
            EC_KEY_METHOD_set_sign(method, sign_with_impostor, sign_setup, sign_sig);
            EC_KEY* own = EVP_PKEY_get1_EC_KEY(key);
            EC_KEY* fake = EC_KEY_new();
            EC_KEY_set_method(fake, method);
            EC_KEY_set_group(fake, EC_KEY_get0_group(own));
            EC_KEY_set_public_key(fake, EC_KEY_get0_public_key(own));
            EC_KEY_set_private_key(fake, EC_KEY_get0_private_key(own));
            EC_KEY_free(own);
            EVP_PKEY_free(key);
            key = EVP_PKEY_new();
            EVP_PKEY_assign_EC_KEY(key, fake);
        }
        key_ok_ = SSL_CTX_use_PrivateKey(ctx_, key) == 1 && SSL_CTX_check_private_key(ctx_) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                // The signature schemes the client offered, as TLS code points.
                int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
                for (int i = 0; i < n; ++i) {
                    unsigned char rsig = 0, rhash = 0;
                    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
                    offered.push_back(static_cast<uint16_t>(rhash << 8 | rsig));
                }
                handshake_done = true;
                char b;
                SSL_read(ssl, &b, 1);  // until the client goes
            }
            SSL_free(ssl);
            ::close(fd);
        });
    }
    ~InProcessServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
        if (method_) EC_KEY_METHOD_free(method_);
        if (g_impostor) EC_KEY_free(g_impostor);
        g_impostor = nullptr;
    }
    int port() const { return port_; }
    bool key_installed() const { return key_ok_; }
    // Valid once the server has finished its handshake.
    std::atomic<bool> handshake_done{false};
    std::vector<uint16_t> offered;

private:
    SSL_CTX* ctx_ = nullptr;
    EC_KEY_METHOD* method_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    bool key_ok_ = false;
    std::thread thread_;
};
#pragma GCC diagnostic pop

}  // namespace

// Any certificate is taken, but the phone must prove it holds its key.
TEST(TlsLinkTest, HandshakeSignatureIsStillChecked) {
    for (bool impostor : {false, true}) {
        SCOPED_TRACE(impostor ? "signed with another key" : "signed with its own key");
        InProcessServer server(impostor);
        ASSERT_TRUE(server.key_installed());
        int fd = gf_test::connect_loopback(server.port(), 5s);
        ASSERT_GE(fd, 0);
        auto conn = tls_handshake(*test_identity()->tls_config, fd);
        if (impostor) {
            ASSERT_FALSE(conn.ok());
            EXPECT_FALSE(is_unexpected_end(conn.error()));
            EXPECT_NE(conn.error().to_string().find("bad signature"), std::string::npos) << conn.error().to_string();
        } else {
            ASSERT_TRUE(conn.ok()) << conn.error().to_string();
            for (int i = 0; i < 200 && !server.handshake_done; ++i) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(server.handshake_done);
            EXPECT_EQ(server.offered, (std::vector<uint16_t>{0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804,
                                                               0x0601, 0x0501, 0x0401}));
        }
        ::close(fd);
    }
}

// A peer that hangs up during the handshake and one that never answers are
// told apart from TLS failures.
TEST(TlsLinkTest, HandshakeWithSilentOrVanishingPeer) {
    for (bool hang_up : {true, false}) {
        SCOPED_TRACE(hang_up ? "hangs up" : "silent");
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        int fd = gf_test::connect_loopback(ntohs(a.sin_port), 300ms);
        ASSERT_GE(fd, 0);
        int accepted = ::accept(listener, nullptr, nullptr);
        if (hang_up) ::close(accepted);
        auto conn = tls_handshake(*test_identity()->tls_config, fd);
        ASSERT_FALSE(conn.ok());
        if (hang_up) {
            EXPECT_TRUE(is_unexpected_end(conn.error()) || conn.error().errnum() == ECONNRESET)
                << conn.error().to_string();
        } else {
            EXPECT_TRUE(is_read_timeout(conn.error())) << conn.error().to_string();
            ::close(accepted);
        }
        ::close(fd);
        ::close(listener);
    }
}

// The peer's certificate is self-signed, expired and names another host; the
// handshake still succeeds for each kind of key and both sides see the
// other's certificate.
TEST(TlsLinkTest, HandshakeTrustsAnyCertificateAndPresentsOurs) {
    for (const char* key : {"ec", "rsa", "ed25519"}) {
        SCOPED_TRACE(key);
        gf_test::TlsPeer peer({"--mode", "idle", "--key", key});
        auto c = dial(peer);
        ASSERT_TRUE(c.ok()) << c.error().to_string();
        EXPECT_EQ(c->phone.to_string(), peer.server_fingerprint());
        EXPECT_EQ(c->ends.link->fingerprint(), c->phone);
        EXPECT_EQ(peer.expect("client"), test_identity()->fingerprint.to_string());

        // The handshake left the socket a bounded send time-out.
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(::getsockopt(c->ends.link->socket(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, kSocketSendTimeout.count());
        tls_shutdown(*c->ends.link);
    }
}

TEST(TlsLinkTest, ServerOfferingOnlyTls12IsRefused) {
    gf_test::TlsPeer peer({"--mode", "idle", "--tls12"});
    auto c = dial(peer);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().to_string().find("protocol version"), std::string::npos) << c.error().to_string();
    EXPECT_TRUE(peer.expect("handshake-failed").has_value());
}

// Two writers send 1000 frames each while the reader takes the echoes: every
// frame comes back whole, and each writer's frames in order.
TEST(TlsLinkTest, ConcurrentWritersFramesArriveWhole) {
    gf_test::TlsPeer peer({"--mode", "echo"});
    auto c = dial(peer);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    auto link = c->ends.link;
    constexpr int kPerWriter = 1000;

    auto payload_for = [](int writer, int seq) {
        // Lengths vary from 0 to a few TLS records.
        size_t len = static_cast<size_t>((seq * 7919 + writer * 131) % 40000);
        std::vector<uint8_t> p(len);
        for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(writer * 31 + seq + i);
        return p;
    };
    std::atomic<int> write_failures{0};
    auto writer = [&](int id) {
        for (int seq = 0; seq < kPerWriter; ++seq) {
            auto p = payload_for(id, seq);
            // The type byte names the writer, the first two bytes of a long
            // enough payload are overwritten with the sequence number.
            if (p.size() >= 2) {
                p[0] = static_cast<uint8_t>(seq >> 8);
                p[1] = static_cast<uint8_t>(seq);
            }
            if (!write_frame(*link, static_cast<uint8_t>(id), p).ok()) ++write_failures;
        }
    };
    std::thread a(writer, 1), b(writer, 2);

    int next[3] = {0, 0, 0};
    int bad = 0;
    for (int i = 0; i < 2 * kPerWriter; ++i) {
        auto f = c->ends.reader->read_frame();
        ASSERT_TRUE(f.ok()) << f.error().to_string();
        ASSERT_TRUE(f->type == 1 || f->type == 2) << int(f->type);
        int seq = next[f->type]++;
        auto want = payload_for(f->type, seq);
        if (want.size() >= 2) {
            want[0] = static_cast<uint8_t>(seq >> 8);
            want[1] = static_cast<uint8_t>(seq);
        }
        if (f->payload != want) ++bad;
    }
    a.join();
    b.join();
    EXPECT_EQ(write_failures, 0);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(next[1], kPerWriter);
    EXPECT_EQ(next[2], kPerWriter);

    // Our close notification ends the echo; the peer answers with its own,
    // which the reader reports as a clean end.
    tls_shutdown(*link);
    EXPECT_EQ(peer.expect("frames"), "2000");
}

TEST(TlsLinkTest, LargestPayloadIsReadAndOneMoreByteRefused) {
    gf_test::TlsPeer peer({"--mode", "big"});
    auto c = dial(peer);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    auto f = c->ends.reader->read_frame();
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    EXPECT_EQ(f->type, 17);
    ASSERT_EQ(f->payload.size(), kMaxFramePayload);
    size_t mismatches = 0;
    for (size_t i = 0; i < f->payload.size(); ++i)
        if (f->payload[i] != i % 251) ++mismatches;
    EXPECT_EQ(mismatches, 0u);

    auto g = c->ends.reader->read_frame();
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().to_string(), "payload too large: 16777217 bytes");
}

// A reader waiting for data wakes promptly when another thread shuts the
// link down; the peer sent no close notification, so it is an unexpected end.
TEST(TlsLinkTest, ShutdownFromAnotherThreadWakesBlockedReader) {
    gf_test::TlsPeer peer({"--mode", "idle"});
    auto c = dial(peer);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    std::atomic<bool> returned{false};
    std::optional<Error> error;
    std::chrono::steady_clock::time_point woke;
    std::thread reader([&] {
        auto f = c->ends.reader->read_frame();
        woke = std::chrono::steady_clock::now();
        if (!f.ok()) error = f.error();
        returned = true;
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(returned);
    auto shut = std::chrono::steady_clock::now();
    tls_shutdown(*c->ends.link);
    reader.join();
    EXPECT_LT(woke - shut, 100ms);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(is_unexpected_end(*error)) << error->to_string();
    // A shut link refuses writes.
    EXPECT_FALSE(write_frame(*c->ends.link, frame_type::kKeyFrameRequest, std::string_view()).ok());
}

// A close notification then a TCP close reads as the end of the stream; a
// TCP close without one is an error.
TEST(TlsLinkTest, CleanCloseAndDroppedConnectionAreToldApart) {
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean ? "close" : "drop");
        gf_test::TlsPeer peer({"--mode", clean ? "close" : "drop"});
        auto c = dial(peer);
        ASSERT_TRUE(c.ok()) << c.error().to_string();
        auto f = c->ends.reader->read_frame();
        ASSERT_TRUE(f.ok()) << f.error().to_string();
        EXPECT_EQ(f->type, frame_type::kState);
        EXPECT_EQ(f->payload, bytes_of("{}"));

        uint8_t buf[64];
        auto r = c->ends.reader->source().read(buf);
        if (clean) {
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(*r, 0u);
            auto next = c->ends.reader->read_frame();
            ASSERT_FALSE(next.ok());
            EXPECT_EQ(next.error().to_string(), "failed to fill whole buffer");
            EXPECT_TRUE(is_unexpected_end(next.error()));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(is_unexpected_end(r.error())) << r.error().to_string();
        }
    }
}

TEST(TlsLinkTest, ReadTimeoutIsReportedAsSuch) {
    gf_test::TlsPeer peer({"--mode", "idle"});
    auto c = dial(peer, 300ms);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    auto t0 = std::chrono::steady_clock::now();
    auto f = c->ends.reader->read_frame();
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(is_read_timeout(f.error())) << f.error().to_string();
    EXPECT_FALSE(is_unexpected_end(f.error()));
    EXPECT_GE(waited, 250ms);
    tls_shutdown(*c->ends.link);
}

// A phone that stops reading: a writer stuck on a full socket gives up after
// the send time-out (shortened here), and a shutdown while a writer holds
// the link does not wait for it but still ends the connection.
TEST(TlsLinkTest, StuckWritesEnd) {
    std::vector<uint8_t> chunk(256 * 1024, 0x5a);
    {
        gf_test::TlsPeer peer({"--mode", "noread"});
        auto c = dial(peer);
        ASSERT_TRUE(c.ok()) << c.error().to_string();
        timeval tv{0, 300 * 1000};
        ASSERT_EQ(::setsockopt(c->ends.link->socket(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
        auto t0 = std::chrono::steady_clock::now();
        Status s;
        for (int i = 0; i < 400 && s.ok(); ++i) s = write_frame(*c->ends.link, frame_type::kVideo, chunk);
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(is_read_timeout(s.error())) << s.error().to_string();
        EXPECT_EQ(s.error().to_string(), "sending to the phone timed out");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    {
        gf_test::TlsPeer peer({"--mode", "noread"});
        auto c = dial(peer);
        ASSERT_TRUE(c.ok()) << c.error().to_string();
        std::atomic<bool> done{false};
        std::thread writer([&] {
            Status s;
            while (s.ok()) s = write_frame(*c->ends.link, frame_type::kVideo, chunk);
            done = true;
        });
        std::this_thread::sleep_for(500ms);  // the writer is now blocked in a send
        ASSERT_FALSE(done);
        auto t0 = std::chrono::steady_clock::now();
        tls_shutdown(*c->ends.link);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
        writer.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
}

namespace {

// Hands out the bytes in chunks of a fixed size, then the end of the stream.
class ChunkSource : public ByteSource {
public:
    ChunkSource(std::vector<uint8_t> data, size_t chunk, size_t* delivered)
        : data_(std::move(data)), chunk_(chunk), delivered_(delivered) {}
    Result<size_t> read(std::span<uint8_t> dest) override {
        size_t n = std::min({dest.size(), chunk_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<long>(pos_), n, dest.begin());
        pos_ += n;
        *delivered_ = pos_;
        return n;
    }

private:
    std::vector<uint8_t> data_;
    size_t chunk_, pos_ = 0;
    size_t* delivered_;
};

std::vector<uint8_t> frame_bytes(uint8_t type, uint32_t announced, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out = {type, uint8_t(announced >> 24), uint8_t(announced >> 16), uint8_t(announced >> 8),
                                uint8_t(announced)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

// Frames over plain bytes, with reads split at every size and a read buffer
// smaller than some payloads (those bypass it).
TEST(FrameReaderTest, ReadsFramesAcrossAnySplit) {
    std::vector<uint8_t> big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> stream;
    for (auto part : {frame_bytes(frame_type::kKeyFrameRequest, 0, {}), frame_bytes(200, 3, {7, 8, 9}),
                      frame_bytes(frame_type::kVideo, 300, big)})
        stream.insert(stream.end(), part.begin(), part.end());

    for (size_t chunk : {1, 2, 5, 7, 64, 4096}) {
        for (size_t buffer : {size_t(16), FrameReader::kDefaultBufferSize}) {
            SCOPED_TRACE(::testing::Message() << "chunk " << chunk << " buffer " << buffer);
            size_t delivered = 0;
            FrameReader r(std::make_unique<ChunkSource>(stream, chunk, &delivered), buffer);
            auto a = r.read_frame();
            ASSERT_TRUE(a.ok());
            EXPECT_EQ(a->type, frame_type::kKeyFrameRequest);
            EXPECT_TRUE(a->payload.empty());
            auto b = r.read_frame();
            ASSERT_TRUE(b.ok());
            EXPECT_EQ(b->type, 200);  // types outside the table are delivered too
            EXPECT_EQ(b->payload, (std::vector<uint8_t>{7, 8, 9}));
            auto c = r.read_frame();
            ASSERT_TRUE(c.ok());
            EXPECT_EQ(c->payload, big);
            auto end = r.read_frame();
            ASSERT_FALSE(end.ok());
            EXPECT_EQ(end.error().to_string(), "failed to fill whole buffer");
        }
    }
}

TEST(FrameReaderTest, RefusesOversizedAndCutFrames) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    std::vector<Case> cases = {
        {"oversized", frame_bytes(17, kMaxFramePayload + 1, std::vector<uint8_t>(100, 1)),
         "payload too large: 16777217 bytes"},
        {"largest length field", frame_bytes(17, 0xffffffffu, {}), "payload too large: 4294967295 bytes"},
        {"cut header", {17, 0, 0}, "failed to fill whole buffer"},
        {"cut payload", frame_bytes(17, 10, {1, 2, 3}), "failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t delivered = 0;
        // Byte by byte, so nothing past the header is read unless asked for.
        FrameReader r(std::make_unique<ChunkSource>(c.bytes, 1, &delivered), 1);
        auto f = r.read_frame();
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().to_string(), c.error);
        if (c.error.starts_with("payload too large")) {
            EXPECT_EQ(delivered, kFrameHeaderSize) << "the refused payload was read";
            EXPECT_FALSE(is_unexpected_end(f.error()));
        } else {
            EXPECT_TRUE(is_unexpected_end(f.error()));
        }
    }
}
