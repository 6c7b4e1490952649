#!/usr/bin/python3
"""A stand-in phone for TLS link tests: a TLS server on 127.0.0.1 with a
self-signed certificate that is expired and names another host, that asks
for a client certificate and accepts any.

It serves one connection and reports on standard output, one line each:
  port N          listening on 127.0.0.1:N
  server FP       its own certificate's fingerprint (base64url SHA-256 of DER)
  client FP       the client's certificate fingerprint ("none" without one)
  handshake-failed TEXT
  frames N        (echo mode) how many frames it echoed
  done

Modes after the handshake:
  echo        echo every frame back until the client closes
  big         send a frame of 16 MiB, then a header announcing 16 MiB + 1
  close       send one frame, then a close notification, then close TCP
  drop        send one frame, then close TCP without a close notification
  idle        read until the client closes, sending nothing
  noread      never read (the client's writes fill the socket buffers)
"""
import argparse
import base64
import datetime
import hashlib
import select
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import NameOID
from OpenSSL import SSL, crypto

MAX_PAYLOAD = 16 * 1024 * 1024


def say(*words):
    print(*words, flush=True)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_certificate(kind):
    if kind == "rsa":
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    elif kind == "ed25519":
        key = ed25519.Ed25519PrivateKey.generate()
    else:
        key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "someone-else.example")])
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(datetime.datetime(2001, 1, 1))
        .not_valid_after(datetime.datetime(2002, 1, 1))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("someone-else.example")]), critical=False)
        .sign(key, None if kind == "ed25519" else hashes.SHA256())
    )
    return key, cert


def recv_exact(conn, n):
    out = bytearray()
    while len(out) < n:
        chunk = conn.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise EOFError
        out += chunk
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="echo")
    ap.add_argument("--tls12", action="store_true", help="offer TLS 1.2 only")
    ap.add_argument("--key", default="ec", choices=["ec", "rsa", "ed25519"])
    args = ap.parse_args()

    key, cert = make_certificate(args.key)
    ctx = SSL.Context(SSL.TLS_METHOD)
    if args.tls12:
        ctx.set_min_proto_version(SSL.TLS1_2_VERSION)
        ctx.set_max_proto_version(SSL.TLS1_2_VERSION)
    else:
        ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
    ctx.use_privatekey(crypto.PKey.from_cryptography_key(key))
    ctx.use_certificate(crypto.X509.from_cryptography(cert))
    # Writes may be retried from a fresh buffer (the echo mode is non-blocking).
    ctx.set_mode(2)  # SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
    ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *a: True)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.mode == "noread":
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("port", listener.getsockname()[1])
    say("server", b64url(hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).digest()))

    raw, _ = listener.accept()
    listener.close()
    conn = SSL.Connection(ctx, raw)
    conn.set_accept_state()
    try:
        conn.do_handshake()
    except SSL.Error as e:
        say("handshake-failed", repr(e))
        raw.close()
        say("done")
        return
    peer = conn.get_peer_certificate()
    if peer is None:
        say("client none")
    else:
        say("client", b64url(hashlib.sha256(crypto.dump_certificate(crypto.FILETYPE_ASN1, peer)).digest()))

    try:
        if args.mode == "echo":
            say("frames", echo(conn, raw))
            try:
                conn.shutdown()
            except SSL.Error:
                pass
        elif args.mode == "big":
            payload = bytes(i % 251 for i in range(251)) * (MAX_PAYLOAD // 251 + 1)
            conn.sendall(struct.pack(">BI", 17, MAX_PAYLOAD) + payload[:MAX_PAYLOAD])
            conn.sendall(struct.pack(">BI", 17, MAX_PAYLOAD + 1) + b"\0" * 64)
            wait_for_close(conn)
        elif args.mode == "close":
            conn.sendall(struct.pack(">BI", 4, 2) + b"{}")
            conn.shutdown()
            time.sleep(0.2)
        elif args.mode == "drop":
            conn.sendall(struct.pack(">BI", 4, 2) + b"{}")
            time.sleep(0.2)
        elif args.mode == "idle":
            wait_for_close(conn)
        elif args.mode == "noread":
            time.sleep(30)
    except (SSL.Error, OSError) as e:
        say("error", repr(e))
    raw.close()
    say("done")


def echo(conn, raw):
    """Echoes frames while reading and writing independently, so that a
    client which writes and reads at the same time never waits on us."""
    raw.setblocking(False)
    inbuf = bytearray()
    outbuf = bytearray()
    count = 0
    open_ = True
    while open_ or outbuf:
        if open_:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        open_ = False
                        break
                    inbuf += data
            except SSL.WantReadError:
                pass
            except (SSL.ZeroReturnError, SSL.SysCallError):
                open_ = False
            while len(inbuf) >= 5:
                (n,) = struct.unpack(">I", inbuf[1:5])
                if len(inbuf) < 5 + n:
                    break
                outbuf += inbuf[: 5 + n]
                del inbuf[: 5 + n]
                count += 1
        if outbuf:
            try:
                sent = conn.send(bytes(outbuf[:65536]))
                del outbuf[:sent]
            except (SSL.WantWriteError, SSL.WantReadError):
                pass
            except SSL.Error:
                break
        if not outbuf and not open_:
            break
        select.select([raw] if open_ else [], [raw] if outbuf else [], [], 1.0)
    raw.setblocking(True)
    return count


def wait_for_close(conn):
    try:
        while conn.recv(65536):
            pass
    except (SSL.Error, OSError):
        pass


if __name__ == "__main__":
    sys.exit(main())
