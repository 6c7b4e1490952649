// This computer's key and certificate and the framed TLS link to a phone.
//
// Trust comes from fingerprints, not from authorities: the TLS client takes
// any certificate chain the phone presents (the handshake signature is still
// checked against that certificate's key), and the session then looks the
// phone's fingerprint up among the paired phones.
//
// A link has one reader (the session thread) and any number of writers. The
// TLS state sits behind one mutex; OpenSSL is driven through memory buffers
// so that the reader waits for socket data without holding that mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <openssl/types.h>

#include "base/error.h"
#include "link/fingerprint.h"
#include "records/wire.h"

namespace glimmerframe {

// ---------------------------------------------------------------------------
// identity.pem and the TLS client configuration

enum class PrivateKeyKind { Pkcs8, Sec1, Pkcs1 };

struct IdentityPem {
    PrivateKeyKind key_kind = PrivateKeyKind::Pkcs8;
    std::vector<uint8_t> key_der;
    std::vector<uint8_t> cert_der;
    Fingerprint fingerprint;
};

// The first certificate block and the first private-key block (PKCS#8,
// SEC1 or PKCS#1), each searched from the start of the text; other blocks
// and text between blocks are passed over.
Result<IdentityPem> read_identity_pem(std::string_view pem);

// A new self-signed P-256 certificate and its PKCS#8 key as PEM text.
Result<std::string> generate_identity_pem();

// The TLS client configuration shared by every session: TLS 1.3 only, this
// computer's certificate as client certificate, any server chain accepted.
class TlsConfig {
public:
    explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;
    SSL_CTX* ctx() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

// Fails with the context "using this computer's certificate" when the key
// cannot be used or does not belong to the certificate.
Result<std::shared_ptr<const TlsConfig>> build_tls_config(const IdentityPem& pem);

// Signature schemes the client accepts from the phone, in order of preference.
inline constexpr const char* kTlsSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// The server name sent in every handshake; nothing is checked against it.
inline constexpr const char* kTlsServerName = "phone.glimmerframe.invalid";

// ---------------------------------------------------------------------------
// The TLS connection

// Bounds a socket write to a phone that stopped reading.
inline constexpr std::chrono::seconds kSocketSendTimeout{10};

// An OpenSSL client connection with memory buffers on both sides.
struct TlsConnection;
struct TlsConnectionDeleter {
    void operator()(TlsConnection* c) const;
};
using TlsConnectionPtr = std::unique_ptr<TlsConnection, TlsConnectionDeleter>;

// Gives the connected socket a send time-out of kSocketSendTimeout and runs
// the handshake over it; each wait for data is bounded by the socket's read
// time-out. The socket stays the caller's. A peer that closes or drops the
// connection gives an error for which is_unexpected_end() or the errno
// ECONNRESET holds; a read time-out gives EAGAIN; TLS failures carry
// OpenSSL's reason text.
Result<TlsConnectionPtr> tls_handshake(const TlsConfig& config, int socket);

// The fingerprint of the first certificate the peer presented, if any.
std::optional<Fingerprint> tls_peer_fingerprint(const TlsConnection& conn);

// ---------------------------------------------------------------------------
// Frames: a type byte (frame_type in records/wire.h), a 32-bit big-endian
// payload length, the payload.

inline constexpr uint32_t kMaxFramePayload = 16 * 1024 * 1024;
inline constexpr size_t kFrameHeaderSize = 5;

struct Frame {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

// The shared end of a connection: every holder may write frames, any thread
// may shut it down. The socket handle is the link's own (closed with it).
class TlsLink {
public:
    TlsLink(TlsConnectionPtr conn, Fingerprint phone, int socket);
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    const Fingerprint& fingerprint() const { return fingerprint_; }
    // For socket options (read time-outs); the link keeps ownership.
    int socket() const { return socket_; }

private:
    friend Status write_frame(TlsLink&, uint8_t, std::span<const uint8_t>);
    friend void tls_shutdown(TlsLink&);
    friend class TlsReader;

    std::mutex mutex_;
    TlsConnectionPtr conn_;  // guarded by mutex_
    const Fingerprint fingerprint_;
    const int socket_;
};

// Writes one whole frame; frames of different writers never interleave, and
// the frame has been handed to the socket when this returns.
Status write_frame(TlsLink& link, uint8_t type, std::span<const uint8_t> payload);
inline Status write_frame(TlsLink& link, uint8_t type, std::string_view payload) {
    return write_frame(link, type, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// Serialises a record's JSON compactly and writes it; nothing is written
// when serialisation fails (text that is not UTF-8, say).
Status send_record_frame(TlsLink& link, uint8_t type, const nlohmann::json& record);

// Sends a close notification when nobody holds the link (never waits for
// it), then shuts the socket down both ways so a blocked read returns.
void tls_shutdown(TlsLink& link);

// Where the frame reader gets its bytes; 0 means the end of the stream.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Result<size_t> read(std::span<uint8_t> dest) = 0;
};

// The session thread's reading end; owns the session's first socket handle.
class TlsReader final : public ByteSource {
public:
    TlsReader(std::shared_ptr<TlsLink> link, int socket);
    ~TlsReader() override;
    TlsReader(const TlsReader&) = delete;
    TlsReader& operator=(const TlsReader&) = delete;

    // Plaintext into dest. 0: the phone's close notification arrived (or
    // dest is empty). A TCP close without a close notification gives an
    // error for which is_unexpected_end() holds; a read time-out EAGAIN.
    Result<size_t> read(std::span<uint8_t> dest) override;

    const std::shared_ptr<TlsLink>& link() const { return link_; }

private:
    static constexpr size_t kBufferSize = 16 * 1024;
    std::shared_ptr<TlsLink> link_;
    int socket_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0, end_ = 0;
};

// Frames out of a buffered reader (1 MiB by default) over a byte source.
class FrameReader {
public:
    static constexpr size_t kDefaultBufferSize = 1024 * 1024;
    explicit FrameReader(std::unique_ptr<ByteSource> source, size_t buffer_size = kDefaultBufferSize);

    // A payload over kMaxFramePayload gives "payload too large: {} bytes"
    // without reading it; a stream that ends inside a frame gives "failed to
    // fill whole buffer" (is_unexpected_end() holds for it).
    Result<Frame> read_frame();

    ByteSource& source() { return *source_; }

private:
    Status read_exact(uint8_t* dest, size_t n);
    Result<size_t> read_some(uint8_t* dest, size_t n);

    std::unique_ptr<ByteSource> source_;
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0, filled_ = 0;
};

struct LinkEnds {
    std::shared_ptr<TlsLink> link;
    std::unique_ptr<FrameReader> reader;
};

// Splits a connection after the handshake: the link gets a duplicate of the
// socket (close-on-exec), the reader takes `socket` itself. The socket is
// closed when this fails.
Result<LinkEnds> open_tls_link(TlsConnectionPtr conn, Fingerprint phone, int socket);

// The stream ended early: the peer closed TCP without a TLS close
// notification, or a frame was cut short.
bool is_unexpected_end(const Error& e);
// Nothing arrived within the socket's read time-out.
bool is_read_timeout(const Error& e);

}  // namespace glimmerframe
