/*
 * Reads and creates the PEM identity, turns it into a TLS 1.3 client configuration and carries
 * length-prefixed frames over the connection made with it. OpenSSL does not touch the socket:
 * received bytes are fed into one memory buffer, and what it produces is taken from another and
 * sent. After tls_handshake, open_tls_link splits the connection into a shared link for writers
 * and a reader, each with its own descriptor but with one TLS state under the link's mutex.
 * FrameReader pulls plaintext through TlsReader and cuts it into frames. Link failures carry errno
 * values, by which is_unexpected_end and is_read_timeout tell them apart.
 */
#include "link/tls.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "records/folders.h"
#include "base/logging.h"
#include "base/text.h"

namespace glimmerframe {
namespace fs = std::filesystem;

namespace {

// errno values that mark the kinds of link failure callers tell apart.
constexpr int kUnexpectedEndErrno = ENODATA;
constexpr int kTlsErrno = EPROTO;

// The free function is a template argument, so the deleter needs no state and the early returns
// below release their OpenSSL objects by themselves.
template <typename T, void (*F)(T*)>
struct Freer {
    void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// The reasons OpenSSL left in this thread's error queue, oldest first;
// empties the queue.
std::string take_openssl_errors(const char* fallback = "unknown TLS error") {
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        const char* reason = ERR_reason_error_string(e);
        char buf[256];
        // A code without a reason string is rendered into buf, which is valid only within this
        // pass; the text is appended before the pass ends.
        if (!reason) {
            ERR_error_string_n(e, buf, sizeof buf);
            reason = buf;
        }
        // Two queued reasons "a" and "b" come out as "a: b".
        if (!text.empty()) text += ": ";
        text += reason;
    }
    return text.empty() ? fallback : text;
}

Error tls_error(std::string text) { return Error::io(kTlsErrno, std::move(text)); }

Error unexpected_end(std::string text) { return Error::io(kUnexpectedEndErrno, std::move(text)); }

}  // namespace

// ---------------------------------------------------------------------------
// identity.pem

namespace {

struct PemBlock {
    std::string name;
    std::vector<uint8_t> data;
};

// Scans PEM blocks from the start of the text until `want` accepts one.
// Returns the error text of the PEM reader otherwise ("no items found" when
// the text ends without a wanted block).
template <typename Want>
Result<PemBlock> find_pem_block(std::string_view pem, Want want) {
    // The BIO reads the caller's text in place without copying it, so pem must stay alive until
    // the search is over.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Error::message(take_openssl_errors());
    for (;;) {
        // Starts each read with an empty queue, so that the error examined below belongs to this
        // read and not to an earlier call.
        ERR_clear_error();
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            unsigned long e = ERR_peek_last_error();
            // PEM_read_bio reports the plain end of the text as a missing start line. Any other
            // reason means a block was begun but could not be read.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return Error::message("no items found");
            }
            return Error::message(take_openssl_errors("malformed PEM block"));
        }
        // The block is copied into owned memory first, so OpenSSL's three allocations can be
        // released whether or not the block is wanted.
        PemBlock block{name, std::vector<uint8_t>(data, data + len)};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (want(block.name)) return block;
    }
}

}  // namespace

// Blocks are picked by label and their DER is stored undecoded, so a damaged certificate or key
// passes here and is reported by build_tls_config. The second search begins at the top again,
// which lets the key stand before the certificate.
Result<IdentityPem> read_identity_pem(std::string_view pem) {
    IdentityPem out;
    auto cert = find_pem_block(pem, [](const std::string& n) { return n == "CERTIFICATE"; });
    if (!cert.ok()) return Error::message("no certificate: " + cert.error().to_string());
    out.cert_der = std::move(cert->data);

    auto key = find_pem_block(pem, [](const std::string& n) {
        return n == "PRIVATE KEY" || n == "EC PRIVATE KEY" || n == "RSA PRIVATE KEY";
    });
    if (!key.ok()) return Error::message("no private key: " + key.error().to_string());
    // The label alone decides how decode_private_key will parse the bytes. The last arm can only
    // be "RSA PRIVATE KEY", since the search admits three labels.
    out.key_kind = key->name == "PRIVATE KEY"      ? PrivateKeyKind::Pkcs8
                   : key->name == "EC PRIVATE KEY" ? PrivateKeyKind::Sec1
                                                   : PrivateKeyKind::Pkcs1;
    out.key_der = std::move(key->data);
    out.fingerprint = fingerprint_of_der(out.cert_der);
    return out;
}

Result<std::string> generate_identity_pem() {
    ERR_clear_error();
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return Error::message("generating a key: " + take_openssl_errors());

    X509Ptr cert(X509_new());
    if (!cert) return Error::message(take_openssl_errors());
    // Puts the failed step in front of OpenSSL's own reasons and empties the queue in doing so.
    auto fail = [](const char* what) { return Error::message(std::string(what) + ": " + take_openssl_errors()); };

    if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("certificate version");
    // A random positive 63-bit serial number.
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return fail("random serial number");
    // Clears the top bit, so a first byte of 0xf3 becomes 0x73 and the number stays below 2^63.
    serial[0] &= 0x7f;
    BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return fail("serial number");

    // The name belongs to the certificate and is not freed here. Using it again as the issuer
    // below is what makes the certificate name itself as its signer.
    X509_NAME* name = X509_get_subject_name(cert.get());
    static const char kCommonName[] = "Glimmer Frame";
    if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(kCommonName),
                                   sizeof kCommonName - 1, -1, 0) != 1)
        return fail("certificate subject");
    if (X509_set_issuer_name(cert.get(), name) != 1) return fail("certificate issuer");

    // The X509 variant stores each time in the form certificates require for its year: the first
    // becomes a UTCTime, the second a GeneralizedTime.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
        return fail("certificate validity");

    ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:glimmerframe"));
    if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return fail("certificate alternative name");

    if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail("certificate key");
    // The signature covers the version, serial number, names, validity, extension and public key
    // set above, so signing has to come after them; a later change would invalidate it.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("signing the certificate");

    // Without a cipher the key is written unencrypted, under the "PRIVATE KEY" label that
    // read_identity_pem maps to Pkcs8.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail("writing PEM");
    char* data = nullptr;
    // The bytes belong to the BIO, so they are copied into the returned string before the BIO is
    // freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// ---------------------------------------------------------------------------
// TLS client configuration

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

namespace {

// Any chain, any name, any date: the phone is trusted by its fingerprint.
// OpenSSL still checks the CertificateVerify signature against the key of
// the certificate the phone sent.
int accept_any_chain(X509_STORE_CTX*, void*) { return 1; }

// Each d2i call advances its pointer argument, hence the local p; key_der is left untouched. A
// null result means the bytes did not decode, with OpenSSL's reasons still queued for the caller
// to take.
PkeyPtr decode_private_key(const IdentityPem& pem) {
    const unsigned char* p = pem.key_der.data();
    long len = static_cast<long>(pem.key_der.size());
    switch (pem.key_kind) {
    case PrivateKeyKind::Pkcs8: {
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> info(
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
        if (!info) return nullptr;
        return PkeyPtr(EVP_PKCS82PKEY(info.get()));
    }
    case PrivateKeyKind::Sec1:
        return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    case PrivateKeyKind::Pkcs1:
        return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    }
    return nullptr;
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> build_tls_config(const IdentityPem& pem) {
    ERR_clear_error();
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return tls_error(take_openssl_errors());
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx.get(), kTlsSignatureSchemes) != 1)
        return tls_error(take_openssl_errors());
    // Peer verification stays on, but the callback replaces the whole chain check, which is why no
    // store of authorities is loaded here.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), accept_any_chain, nullptr);
    // Every session starts afresh.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);

    const std::string context = "using this computer's certificate";
    const unsigned char* p = pem.cert_der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(pem.cert_der.size())));
    // d2i_X509 moves p just past what it parsed, so the second test rejects trailing bytes: a
    // 600-byte certificate in a 604-byte block fails. The fingerprint was taken over the whole
    // block, which must therefore be the certificate and nothing else.
    if (!cert || p != pem.cert_der.data() + pem.cert_der.size())
        return tls_error(take_openssl_errors("the certificate does not parse")).context(context);
    PkeyPtr key = decode_private_key(pem);
    if (!key) return tls_error(take_openssl_errors("the private key does not parse")).context(context);
    // The context takes its own references to both objects, so the local owners may release theirs
    // on return.
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
        return tls_error(take_openssl_errors("the key does not belong to the certificate")).context(context);
    // From here TlsConfig owns the context; on the earlier returns ctx still frees it.
    return std::shared_ptr<const TlsConfig>(std::make_shared<TlsConfig>(ctx.release()));
}

// ---------------------------------------------------------------------------
// The connection

struct TlsConnection {
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // TLS bytes from the socket, owned by ssl
    BIO* out = nullptr;  // TLS bytes for the socket, owned by ssl
    std::string pending;  // TLS bytes taken from `out` and not yet sent
    // Set by end_input after recv has returned 0. From then on classify takes a call for more
    // input as a lost connection, not as a reason to wait.
    bool input_ended = false;
};

// SSL_free also releases the two memory buffers attached to the connection, and it ignores a null
// ssl, which is what new_connection leaves when SSL_new fails.
void TlsConnectionDeleter::operator()(TlsConnection* c) const {
    if (c) SSL_free(c->ssl);
    delete c;
}

namespace {

TlsConnectionPtr new_connection(const TlsConfig& config) {
    TlsConnectionPtr c(new TlsConnection);
    c->ssl = SSL_new(config.ctx());
    if (!c->ssl) return nullptr;
    c->in = BIO_new(BIO_s_mem());
    c->out = BIO_new(BIO_s_mem());
    // Until SSL_set_bio hands them over, the buffers have no owner but this function, so they are
    // freed by hand; BIO_free ignores a null one.
    if (!c->in || !c->out) {
        BIO_free(c->in);
        BIO_free(c->out);
        return nullptr;
    }
    // An empty input buffer means "wait for more", not the end.
    BIO_set_mem_eof_return(c->in, -1);
    SSL_set_bio(c->ssl, c->in, c->out);
    SSL_set_connect_state(c->ssl);
    if (SSL_set_tlsext_host_name(c->ssl, kTlsServerName) != 1) return nullptr;
    return c;
}

// Sends every TLS byte the connection has waiting. What a failed send left
// stays queued, so the TLS stream keeps its order for the next caller.
Status flush_output(TlsConnection& c, int socket, int flags = 0) {
    // New output goes behind what an earlier failed send left: with 100 bytes pending and 300
    // waiting, the string grows to 400 and the read starts at offset 100. Sending the new bytes
    // first would break the TLS record order.
    size_t waiting = BIO_ctrl_pending(c.out);
    if (waiting > 0) {
        size_t old = c.pending.size();
        c.pending.resize(old + waiting);
        int got = BIO_read(c.out, c.pending.data() + old, static_cast<int>(waiting));
        c.pending.resize(old + static_cast<size_t>(got > 0 ? got : 0));
    }
    size_t sent = 0;
    while (sent < c.pending.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // signal that would end the process.
        ssize_t n = ::send(socket, c.pending.data() + sent, c.pending.size() - sent, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before further calls can change it. Only the bytes already sent are
            // dropped: if 150 of 400 went out, the other 250 stay at the front for the next flush.
            int e = errno;
            c.pending.erase(0, sent);
            // The send time-out: a phone that stopped reading.
            if (e == EAGAIN || e == EWOULDBLOCK) return Error::io(e, "sending to the phone timed out");
            return Error::io(e);
        }
        sent += static_cast<size_t>(n);
    }
    c.pending.clear();
    return {};
}

Status feed_input(TlsConnection& c, const uint8_t* data, size_t n) {
    while (n > 0) {
        // BIO_write takes an int length, so larger input goes in pieces of at most 2^30 bytes. The
        // memory buffer copies them, which lets callers reuse their own buffer at once.
        int w = BIO_write(c.in, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (w <= 0) return tls_error(take_openssl_errors("could not buffer TLS input"));
        data += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

void end_input(TlsConnection& c) {
    c.input_ended = true;
    // An empty input buffer now reads as the end of the stream. Bytes still in it are consumed
    // first, so data that came before the close is not lost.
    BIO_set_mem_eof_return(c.in, 0);
}

// Classifies a failed SSL call. Returns nothing when the call only needs
// more input.
std::optional<Error> classify(TlsConnection& c, int ret) {
    // SSL_get_error looks at this thread's error queue as well as at ret. Callers therefore clear
    // the queue before the SSL call and make no other OpenSSL call before coming here.
    int err = SSL_get_error(c.ssl, ret);
    if (err == SSL_ERROR_WANT_READ && !c.input_ended) {
        ERR_clear_error();
        return std::nullopt;
    }
    // A lost connection shows up in two ways: as OpenSSL's own unexpected-EOF reason, or as a want
    // for input or a system-call failure once input_ended is set. Both become the one error that
    // is_unexpected_end recognises; what remains is reported as a TLS failure.
    unsigned long e = ERR_peek_last_error();
    if ((err == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL &&
         ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (c.input_ended && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_SYSCALL))) {
        ERR_clear_error();
        return unexpected_end("the connection ended without a TLS close notification");
    }
    return tls_error(take_openssl_errors());
}

Status set_send_timeout(int socket, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder below a second goes into microseconds: 1500 ms becomes 1 s and 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Error::io(errno);
    return {};
}

}  // namespace

Result<TlsConnectionPtr> tls_handshake(const TlsConfig& config, int socket) {
    GF_TRY_VOID(set_send_timeout(socket, kSocketSendTimeout));
    ERR_clear_error();
    TlsConnectionPtr c = new_connection(config);
    if (!c) return tls_error(take_openssl_errors());
    std::vector<uint8_t> buf(16 * 1024);
    // Each pass runs one handshake step, sends what it produced, and only then waits for the
    // phone. Waiting before sending would leave both sides expecting the other's data.
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(c->ssl);
        // Send what the step produced (our flight, or an alert) first.
        std::optional<Error> failure;
        if (r != 1) failure = classify(*c, r);
        Status flushed = flush_output(*c, socket);
        // The TLS failure is reported ahead of a failed send, as it tells more about why the
        // handshake broke off.
        if (failure) return std::move(*failure);
        if (!flushed.ok()) return std::move(flushed).error();
        // Success is tested only after the flush, because the step that completes the handshake
        // still leaves the client's last messages in the output buffer.
        if (r == 1) return c;

        ssize_t n = ::recv(socket, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Error::io(errno, "timed out");
            return Error::io(errno);
        }
        if (n == 0) {
            // Goes round once more instead of returning, so that OpenSSL uses up what is buffered
            // and classify names the failure.
            end_input(*c);
            continue;
        }
        // Bytes that arrived behind the phone's last handshake message stay in the connection's
        // input buffer, where the first TlsReader::read finds them.
        GF_TRY_VOID(feed_input(*c, buf.data(), static_cast<size_t>(n)));
    }
}

std::optional<Fingerprint> tls_peer_fingerprint(const TlsConnection& conn) {
    // The chain is borrowed from the connection and not freed. On the client side its first entry
    // is the phone's own certificate.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(conn.ssl);
    if (!chain || sk_X509_num(chain) == 0) return std::nullopt;
    // With a null pointer i2d_X509 allocates the output itself, so it has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(sk_X509_value(chain, 0), &der);
    if (len <= 0) return std::nullopt;
    Fingerprint f = fingerprint_of_der(std::span<const uint8_t>(der, static_cast<size_t>(len)));
    OPENSSL_free(der);
    return f;
}

// ---------------------------------------------------------------------------
// The link

TlsLink::TlsLink(TlsConnectionPtr conn, Fingerprint phone, int socket)
    : conn_(std::move(conn)), fingerprint_(phone), socket_(socket) {}

// Closes the descriptor without a close notification, which is left to tls_shutdown. TlsReader
// shares ownership of the link, so this cannot run while the reader exists.
TlsLink::~TlsLink() {
    if (socket_ >= 0) ::close(socket_);
}

Status write_frame(TlsLink& link, uint8_t type, std::span<const uint8_t> payload) {
    // The frame is assembled before the mutex is taken. A payload of 300 bytes makes 305 in all,
    // with length bytes 00 00 01 2c after the type.
    std::vector<uint8_t> frame(kFrameHeaderSize + payload.size());
    uint32_t n = static_cast<uint32_t>(payload.size());
    frame[0] = type;
    frame[1] = static_cast<uint8_t>(n >> 24);
    frame[2] = static_cast<uint8_t>(n >> 16);
    frame[3] = static_cast<uint8_t>(n >> 8);
    frame[4] = static_cast<uint8_t>(n);
    if (!payload.empty()) std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());

    // The mutex covers both encryption and sending: TLS records are numbered as they are
    // encrypted, so they must reach the socket in that same order.
    std::lock_guard lock(link.mutex_);
    TlsConnection& c = *link.conn_;
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(c.ssl, frame.data(), frame.size(), &written) != 1) {
        // The cause has to be read before take_openssl_errors empties the queue that SSL_get_error
        // consults.
        int err = SSL_get_error(c.ssl, 0);
        std::string text = take_openssl_errors(err == SSL_ERROR_ZERO_RETURN ? "the TLS connection is closed"
                                                                             : "the TLS connection has failed");
        return Error::io(EBADMSG, std::move(text));
    }
    if (written != frame.size()) return Error::io(EIO, "failed to write whole buffer");
    // On failure the unsent bytes stay in pending and go out ahead of the next writer's, so a
    // frame reported as failed may still be delivered in part or whole.
    return flush_output(c, link.socket_);
}

Status send_record_frame(TlsLink& link, uint8_t type, const nlohmann::json& record) {
    std::string text;
    try {
        text = record.dump();
    } catch (const nlohmann::json::exception& e) {
        return Error::message(e.what());
    }
    return write_frame(link, type, text);
}

// Only tries the mutex, since a writer may be holding it while blocked in send. The final shutdown
// acts on the connection rather than on one descriptor, so it wakes that writer and also a recv on
// the reader's duplicate.
void tls_shutdown(TlsLink& link) {
    std::unique_lock lock(link.mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
        TlsConnection& c = *link.conn_;
        ERR_clear_error();
        SSL_shutdown(c.ssl);
        // One try, without waiting for room in the socket.
        (void)flush_output(c, link.socket_, MSG_DONTWAIT);
        // Leaves no stale reasons behind for later OpenSSL calls on this thread.
        ERR_clear_error();
        lock.unlock();
    }
    ::shutdown(link.socket_, SHUT_RDWR);
}

TlsReader::TlsReader(std::shared_ptr<TlsLink> link, int socket)
    : link_(std::move(link)), socket_(socket), buffer_(kBufferSize, 0) {}

// The link's duplicate descriptor keeps the connection open until the link is destroyed too.
TlsReader::~TlsReader() {
    if (socket_ >= 0) ::close(socket_);
}

Result<size_t> TlsReader::read(std::span<uint8_t> dest) {
    for (;;) {
        {
            // Decryption is tried before the socket is touched, because one recv may have brought
            // several TLS records, or the handshake may have left data behind. Waiting first could
            // block while plaintext is already at hand.
            std::lock_guard lock(link_->mutex_);
            if (dest.empty()) return size_t{0};
            TlsConnection& c = *link_->conn_;
            ERR_clear_error();
            size_t got = 0;
            int r = SSL_read_ex(c.ssl, dest.data(), dest.size(), &got);
            if (r == 1) {
                // Records read on the way may need an answer (a key update);
                // a failed send stays queued and meets the next writer.
                if (BIO_ctrl_pending(c.out) > 0) (void)flush_output(c, socket_);
                return got;
            }
            if (SSL_get_error(c.ssl, r) == SSL_ERROR_ZERO_RETURN) {
                ERR_clear_error();
                return size_t{0};  // the phone's close notification
            }
            std::optional<Error> failure = classify(c, r);
            // Reading may have queued TLS data of our own (alerts, key
            // updates); a failure of that send is reported.
            Status flushed = flush_output(c, socket_);
            // The reading failure goes first; without one, a null result from classify means more
            // input is needed and the loop goes on to recv.
            if (failure) return std::move(*failure);
            if (!flushed.ok()) return std::move(flushed).error();
        }

        if (start_ == end_) {
            // The wait for data happens without the lock.
            ssize_t n = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::io(errno);
            }
            // Marks the end and decrypts again, so plaintext still buffered is returned before the
            // missing close notification is reported.
            if (n == 0) {
                std::lock_guard lock(link_->mutex_);
                end_input(*link_->conn_);
                continue;
            }
            start_ = 0;
            end_ = static_cast<size_t>(n);
        }
        std::lock_guard lock(link_->mutex_);
        Status fed = feed_input(*link_->conn_, buffer_.data() + start_, end_ - start_);
        // The range is emptied even when feeding failed, so the same bytes cannot enter the TLS
        // stream twice.
        start_ = end_ = 0;
        if (!fed.ok()) return std::move(fed).error();
    }
}

Result<LinkEnds> open_tls_link(TlsConnectionPtr conn, Fingerprint phone, int socket) {
    // The lower bound of 3 keeps the duplicate off the standard input, output and error
    // descriptors.
    int dup = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
        // close may overwrite errno, so the cause is saved first.
        int e = errno;
        ::close(socket);
        return Error::io(e);
    }
    LinkEnds ends;
    // Link and reader each close their own descriptor, and so neither can close a number the other
    // still uses.
    ends.link = std::make_shared<TlsLink>(std::move(conn), phone, dup);
    ends.reader = std::make_unique<FrameReader>(std::make_unique<TlsReader>(ends.link, socket));
    return ends;
}

// ---------------------------------------------------------------------------
// Frame reader

FrameReader::FrameReader(std::unique_ptr<ByteSource> source, size_t buffer_size)
    : source_(std::move(source)), buffer_(buffer_size) {}

// Returns between 1 and n bytes, or 0 at the end of the stream, when n is not zero. Callers that
// need an exact amount go through read_exact.
Result<size_t> FrameReader::read_some(uint8_t* dest, size_t n) {
    // The source is asked only once the buffer is drained, which keeps the bytes in order. For a 3
    // MiB payload with 200 KiB buffered, those are copied first; the rest is read straight into
    // dest while at least the buffer's size is still wanted.
    if (pos_ == filled_) {
        // Large reads bypass the buffer.
        if (n >= buffer_.size()) return source_->read(std::span(dest, n));
        GF_TRY(size_t got, source_->read(buffer_));
        pos_ = 0;
        filled_ = got;
        if (got == 0) return size_t{0};
    }
    size_t k = std::min(n, filled_ - pos_);
    std::memcpy(dest, buffer_.data() + pos_, k);
    pos_ += k;
    return k;
}

Status FrameReader::read_exact(uint8_t* dest, size_t n) {
    while (n > 0) {
        GF_TRY(size_t got, read_some(dest, n));
        // The end of the stream counts as unexpected even between two frames, so a proper close
        // notification also reaches read_frame's caller as an error for which is_unexpected_end()
        // holds. A request for 0 bytes, as for an empty payload, succeeds without reading.
        if (got == 0) return unexpected_end("failed to fill whole buffer");
        dest += got;
        n -= got;
    }
    return {};
}

// An error part-way discards the bytes already taken, so after one, a read time-out included, the
// next call need not start at a frame boundary.
Result<Frame> FrameReader::read_frame() {
    uint8_t header[kFrameHeaderSize];
    GF_TRY_VOID(read_exact(header, sizeof header));
    uint32_t n = (uint32_t(header[1]) << 24) | (uint32_t(header[2]) << 16) | (uint32_t(header[3]) << 8) | header[4];
    // The length is checked before the payload is allocated, which bounds what a header can make
    // this side reserve. The limit is inclusive: 16777216 bytes pass and 16777217 do not.
    if (n > kMaxFramePayload) return Error::io(EMSGSIZE, "payload too large: " + std::to_string(n) + " bytes");
    Frame frame;
    frame.type = header[0];
    frame.payload.resize(n);
    GF_TRY_VOID(read_exact(frame.payload.data(), n));
    return frame;
}

// Judged by errno alone, which covers both the TLS end found by classify and the short read found
// by read_exact.
bool is_unexpected_end(const Error& e) { return e.is(ErrorKind::Io) && e.errnum() == kUnexpectedEndErrno; }

// EAGAIN or EWOULDBLOCK is what recv gives when the socket's time-out runs out; ETIMEDOUT is what
// it gives when TCP itself gives up on the peer.
bool is_read_timeout(const Error& e) {
    return e.is(ErrorKind::Io) && (e.errnum() == EAGAIN || e.errnum() == EWOULDBLOCK || e.errnum() == ETIMEDOUT);
}

}  // namespace glimmerframe
