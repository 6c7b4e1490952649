#!/usr/bin/python3
"""A fake phone for the tests: it plays the phone's side of the link on 127.0.0.1.

It is written from the protocol description alone and shares no code with the
library, so the tests check the library against an independent peer.

Usage:
  fake_phone.py [--identity FILE] [--secret B64URL] [--log FILE]
                [--connections N] [--scenario JSON | --scenario-file FILE]
                [--handshake-delay SECONDS]
                [--announce NAME [--announce-id ID] [--announce-version V]
                 [--announce-pair VALUE]]

It listens on 127.0.0.1 (port 0 unless --port) and prints one line on standard
output once it listens:
  listening port=<port> fingerprint=<its certificate fingerprint, base64url>
then serves N connections one after the other (0: until killed) and exits.
With --handshake-delay it waits that long after accepting each connection
before it answers the TLS handshake (a slow phone or network).
With --announce it first announces itself by mDNS (python3-zeroconf) as
"_glimmerframe._tcp.local." at --host and its port, with the TXT entries id, v,
fp (its fingerprint) and, when given, pair; the announcement is withdrawn with
a goodbye when it exits or gets SIGTERM.

TLS 1.3 server with its own self-signed P-256 certificate (kept in --identity
when given, so a second run is the same phone); it asks for a client
certificate and accepts any. Inside TLS it speaks frames: type byte, 32-bit
big-endian length, payload.

The scenario is a JSON list of steps run in order on every connection, or an
object {"connections": [[steps of the 1st], [steps of the 2nd], ...]} (the
last list serves any further connections). While steps run or wait, the phone
keeps reading: the computer's pings are answered with pongs and key-frame
requests with a key frame of the running video. After the last step it serves
until the computer closes. Steps ({"do": NAME, ...options}):
  pair          wait for the computer's PairRequest and answer it. QR mode:
                "proof": good|wrong|short|long|not_base64 (default good),
                "secret" (else --secret). Code mode: logs the code it computes
                and answers "answer": accept|refuse|error|none (default accept)
                with "reason" / "message". "respond": hello|result sends a
                Hello or an accepting PairResult instead of the right answer.
                "optional": true skips pairing when the computer's Hello
                comes first. After an answer it waits for the PairResult.
  wait_frame    wait for a frame of "type" from the computer ("timeout" s).
  greet         wait for the computer's Hello, then send hello, capabilities
                and state with their defaults.
  hello, capabilities, state, stream_format, audio_format
                send that record; other keys replace the record's members
                ("audio": false leaves audio out of capabilities).
  error         send ErrorMsg {"code", "message"} (default "not_paired").
  ping          send a ping {"t": phone microseconds}.
  send          send one frame: "type" and one of "json", "text", "hex";
                with "text", "repeat" N sends it N times between "before"
                and "after".
  invalid_json  send a frame of "type" (default 4) holding broken JSON.
  garbage       send "count" frames of unused types with random payloads.
  oversized     send a frame header announcing "length" (16 MiB + 1) bytes.
  raw           send "hex" bytes into the TLS stream as they are.
  video         stream access units of "file" (H.264/H.265 byte stream) at
                "fps"; "codec" (h264|hevc, else from the file name), "width",
                "height", "rotation", "mirror" go into the StreamFormat sent
                first ("send_format": false skips it); "loop", "frames";
                "pace" sends that many times faster than real time.
  audio         send 10 ms packets of 48 kHz mono PCM, a sine of "freq" Hz
                ("send_format": false skips the AudioFormat); "seconds".
  stop_video, stop_audio
  sleep         keep serving for "seconds".
  set           "answer_pings", "answer_key_requests": true|false.
  silence       from now on send nothing at all (reading goes on).
  close         TLS close_notify, then close the connection.
  drop          end the TCP stream (FIN) without close_notify; "reset": true
                closes with a TCP reset instead.

Log (--log, default standard error): one JSON object a line, flushed at once:
  {"t": seconds, "conn": n, "event": "recv", "type": 3, "len": 14,
   "json": {...} | "text": "..." | "hex": "first 64 bytes"}
and events "listening", "accepted", "handshake" (client_fingerprint),
"handshake_failed", "sent" (every frame but sound packets), "close_notify"
(the computer's TLS close), "eof" (TCP end without close_notify before it),
"closed", "pairing_code", "step", "step_timeout", "key_frame_request",
"video_end", "audio_end", "dropped", "tls_error", "socket_error", "time_limit",
"done".
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import math
import os
import random
import select
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from OpenSSL import SSL, crypto

CODE_LABEL = b"glimmerframe-pairing-code"
PROOF_LABEL = b"glimmerframe-pairing-proof"
MAX_PAYLOAD = 16 * 1024 * 1024

T_HELLO, T_CAPS, T_CAMREQ, T_STATE = 1, 2, 3, 4
T_STREAMFMT, T_VIDEO, T_KEYREQ, T_AUDIOFMT, T_AUDIO = 16, 17, 18, 19, 20
T_PING, T_PONG = 32, 33
T_PAIRREQ, T_PAIRPROOF, T_PAIRRESULT = 48, 49, 50
T_ERROR = 127

# Types that neither side uses, for garbage frames.
UNUSED_TYPES = [0] + list(range(5, 16)) + list(range(21, 32)) + list(range(34, 48)) + \
    list(range(51, 127)) + list(range(128, 256))

START = time.monotonic()


def now():
    return time.monotonic()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1) if path else sys.stderr
        self.conn = 0

    def write(self, event, **fields):
        rec = {"t": round(now() - START, 6), "conn": self.conn, "event": event}
        rec.update(fields)
        self.out.write(json.dumps(rec) + "\n")
        self.out.flush()

    def frame(self, event, ftype, payload, **extra):
        rec = {"type": ftype, "len": len(payload)}
        rec.update(extra)
        # Large payloads (hostile ones above all) are logged by their start.
        if ftype not in (T_VIDEO, T_AUDIO) and len(payload) <= 65536:
            try:
                text = payload.decode("utf-8")
                try:
                    rec["json"] = json.loads(text) if text.strip() else None
                    if rec["json"] is None:
                        rec["text"] = text
                except (ValueError, RecursionError):
                    rec["text"] = text[:200]
            except UnicodeDecodeError:
                rec["hex"] = payload[:64].hex()
        else:
            rec["hex"] = payload[:64].hex()
        self.write(event, **rec)


# ---------------------------------------------------------------- identity

def make_identity():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Fake Phone")])
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(datetime.datetime(2020, 1, 1))
            .not_valid_after(datetime.datetime(2100, 1, 1))
            .sign(key, hashes.SHA256()))
    return (cert.public_bytes(serialization.Encoding.PEM) +
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))


def load_identity(path):
    if path and os.path.exists(path):
        pem = open(path, "rb").read()
    else:
        pem = make_identity()
        if path:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(pem)
    cert = crypto.load_certificate(crypto.FILETYPE_PEM, pem)
    key = crypto.load_privatekey(crypto.FILETYPE_PEM, pem)
    der = crypto.dump_certificate(crypto.FILETYPE_ASN1, cert)
    return cert, key, hashlib.sha256(der).digest()


def tls_context(cert, key):
    ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
    ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
    ctx.set_max_proto_version(SSL.TLS1_3_VERSION)
    ctx.use_certificate(cert)
    ctx.use_privatekey(key)
    ctx.check_privatekey()
    # Ask for a client certificate and take whatever comes: trust is by fingerprint.
    ctx.set_verify(SSL.VERIFY_PEER, lambda conn, c, errno, depth, ok: True)
    ctx.set_options(SSL.OP_NO_TICKET)
    return ctx


# ---------------------------------------------------------------- pairing digests

def pairing_code(computer_fp, phone_fp):
    digest = hashlib.sha256(CODE_LABEL + computer_fp + phone_fp).digest()
    return "%06d" % (struct.unpack(">I", digest[:4])[0] % 1000000)


def pair_proof(secret, phone_fp, computer_fp):
    return hmac.new(secret, PROOF_LABEL + phone_fp + computer_fp, hashlib.sha256).digest()


# ---------------------------------------------------------------- elementary streams

def split_nals(data):
    """Start offsets of NAL units (at their start code) and of their headers."""
    starts = []
    i = 0
    n = len(data)
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        sc = j - 1 if j > 0 and data[j - 1] == 0 else j
        starts.append((sc, j + 3))
        i = j + 3
    nals = []
    for k, (sc, hdr) in enumerate(starts):
        end = starts[k + 1][0] if k + 1 < len(starts) else n
        nals.append((sc, hdr, end))
    return nals


def access_units(data, codec):
    """Splits an Annex B stream into (access unit bytes, key frame) pairs."""
    aus = []
    cur_start = None
    cur_key = False
    cur_has_vcl = False
    for sc, hdr, end in split_nals(data):
        if hdr >= end:
            continue
        b0 = data[hdr]
        if codec == "hevc":
            ntype = (b0 >> 1) & 0x3F
            vcl = ntype < 32
            key = 16 <= ntype <= 21
            first = vcl and hdr + 2 < end and (data[hdr + 2] & 0x80) != 0
            starts_au = ntype in (32, 33, 34, 35, 39) or 41 <= ntype <= 44 or 48 <= ntype <= 55
        else:
            ntype = b0 & 0x1F
            vcl = ntype in (1, 5)
            key = ntype == 5
            first = vcl and hdr + 1 < end and (data[hdr + 1] & 0x80) != 0
            starts_au = ntype in (6, 7, 8, 9, 14, 15) or 18 <= ntype <= 23 and ntype != 19
        if cur_start is not None and cur_has_vcl and (starts_au or first):
            aus.append((data[cur_start:sc], cur_key))
            cur_start, cur_key, cur_has_vcl = None, False, False
        if cur_start is None:
            cur_start = sc
        if vcl:
            cur_has_vcl = True
            cur_key = cur_key or key
    if cur_start is not None and cur_has_vcl:
        aus.append((data[cur_start:], cur_key))
    return aus


class VideoStream:
    def __init__(self, phone, opts):
        path = opts["file"]
        codec = opts.get("codec")
        if not codec:
            codec = "hevc" if path.endswith((".h265", ".hevc", ".265")) else "h264"
        self.codec = codec
        self.aus = access_units(open(path, "rb").read(), codec)
        if not self.aus:
            raise ValueError("no access units in " + path)
        self.fps = float(opts.get("fps", 30))
        # Sending speed as a multiple of real time; timestamps keep the fps.
        self.pace = float(opts.get("pace", 1))
        self.loop = bool(opts.get("loop", False))
        self.limit = opts.get("frames")
        self.phone = phone
        self.pos = 0
        self.sent = 0
        self.ts0 = phone.clock_us()
        self.next_due = now()

    def due(self):
        return self.next_due

    def tick(self):
        while self.next_due <= now() and self.phone.video is self:
            self.send_next()

    def send_next(self):
        if self.pos >= len(self.aus):
            if not self.loop:
                self.stop("end of file")
                return
            self.pos = 0
        au, key = self.aus[self.pos]
        ts = self.ts0 + int(round(self.sent * 1e6 / self.fps))
        payload = bytes([1 if key else 0]) + struct.pack(">Q", ts) + au
        self.phone.send_frame(T_VIDEO, payload, key=key, ts=ts, index=self.pos)
        self.pos += 1
        self.sent += 1
        self.next_due += 1.0 / (self.fps * self.pace)
        if self.limit is not None and self.sent >= self.limit:
            self.stop("frame limit")

    def key_frame_now(self):
        n = len(self.aus)
        for k in range(n):
            idx = (self.pos + k) % n
            if self.aus[idx][1]:
                self.pos = idx
                self.next_due = now()
                self.send_next()
                return True
        return False

    def stop(self, why):
        if self.phone.video is self:
            self.phone.video = None
            self.phone.log.write("video_end", reason=why, sent=self.sent)


class AudioStream:
    RATE = 48000
    SAMPLES = 480  # 10 ms

    def __init__(self, phone, opts):
        self.freq = float(opts.get("freq", 1000))
        self.amp = float(opts.get("amplitude", 0.5)) * 32767
        self.seconds = opts.get("seconds")
        self.phone = phone
        self.n = 0
        self.ts0 = phone.clock_us()
        self.started = now()
        self.next_due = self.started

    def due(self):
        return self.next_due

    def tick(self):
        while self.next_due <= now() and self.phone.audio is self:
            if self.seconds is not None and self.n * 0.01 >= self.seconds:
                self.stop("duration reached")
                return
            base = self.n * self.SAMPLES
            samples = [int(self.amp * math.sin(2 * math.pi * self.freq * (base + i) / self.RATE))
                       for i in range(self.SAMPLES)]
            ts = self.ts0 + self.n * 10000
            payload = struct.pack(">Q", ts) + struct.pack("<%dh" % self.SAMPLES, *samples)
            self.phone.send_frame(T_AUDIO, payload)
            self.n += 1
            self.next_due += 0.01

    def stop(self, why):
        if self.phone.audio is self:
            self.phone.audio = None
            self.phone.log.write("audio_end", reason=why, sent=self.n)


# ---------------------------------------------------------------- records

def hello_record(opts):
    rec = {"protocol": 2, "name": "Fake Phone", "app": "Glimmer Frame", "appVersion": "2.0.0",
           "platform": "android", "id": "fake-phone-1"}
    return merged(rec, opts)


def capabilities_record(opts):
    rec = {
        "cameras": [
            {"id": "0", "name": "Back Camera", "position": "back", "lens": "wide", "zoom": {"min": 1.0, "max": 8.0},
             "formats": [{"width": 1280, "height": 720, "fps": [30, 60]},
                         {"width": 1920, "height": 1080, "fps": [30]}],
             "features": ["torch", "stabilization"]},
            {"id": "1", "name": "Front Camera", "position": "front", "lens": "wide", "zoom": None,
             "formats": [{"width": 1280, "height": 720, "fps": [30]}], "features": []},
        ],
        "codecs": ["h264", "hevc"],
        "bitrate": {"min": 500000, "max": 20000000},
        "audio": {"codecs": ["pcm_s16le"], "sampleRates": [48000], "channels": [1]},
    }
    opts = dict(opts)
    if opts.get("audio") is False:
        del rec["audio"]
        del opts["audio"]
    return merged(rec, opts)


def state_record(opts):
    rec = {"camera": "0", "width": 1280, "height": 720, "fps": 30, "codec": "h264", "bitrate": 6000000,
           "zoom": 1.0, "torch": False, "stabilization": False, "mirror": False, "thermal": "nominal",
           "battery": 0.8, "charging": False, "audio": False, "micPermission": "granted",
           "cameraPaused": ""}
    return merged(rec, opts)


def stream_format_record(opts):
    rec = {"codec": "h264", "width": 1280, "height": 720, "fps": 30, "rotation": 0, "mirror": False}
    return merged(rec, opts)


def audio_format_record(opts):
    return merged({"codec": "pcm_s16le", "sampleRate": 48000, "channels": 1}, opts)


def merged(rec, opts):
    """Replaces members with the step's options; a value of null removes the member."""
    for k, v in opts.items():
        if k == "do":
            continue
        if v is None:
            rec.pop(k, None)
        else:
            rec[k] = v
    return rec


# ---------------------------------------------------------------- one connection

class ConnectionClosed(Exception):
    pass


class Wait:
    def __init__(self, types=None, deadline=None, until_closed=False):
        self.types = types
        self.deadline = deadline
        self.until_closed = until_closed


class Phone:
    def __init__(self, sock, ctx, fingerprint, args, log, steps):
        self.sock = sock
        self.sock.settimeout(10)
        self.ctx = ctx
        self.fingerprint = fingerprint
        self.args = args
        self.log = log
        self.steps = steps
        self.conn = None
        self.inbuf = bytearray()
        self.pending = []
        self.open = True
        self.close_notify = False
        self.silent = False
        self.answer_pings = True
        self.answer_key_requests = True
        self.computer_fp = None
        self.video = None
        self.audio = None
        # Settings at the head of the steps hold from the first byte on.
        while self.steps and self.steps[0].get("do") == "set":
            self.step_set(self.steps[0])
            self.steps = self.steps[1:]

    def clock_us(self):
        return 1000000000 + int((now() - START) * 1e6)

    # -- transport

    def flush_tls(self):
        out = bytearray()
        while True:
            try:
                chunk = self.conn.bio_read(65536)
            except SSL.WantReadError:
                break
            if not chunk:
                break
            out += chunk
        if out:
            try:
                self.sock.sendall(bytes(out))
            except OSError as e:
                self.log.write("socket_error", op="send", error=str(e))
                self.finish("socket error")
                raise ConnectionClosed()

    def handshake(self):
        self.conn = SSL.Connection(self.ctx, None)
        self.conn.set_accept_state()
        while True:
            try:
                self.conn.do_handshake()
                break
            except SSL.WantReadError:
                self.flush_tls()
                data = self.sock.recv(65536)
                if not data:
                    raise OSError("end of stream during the handshake")
                self.conn.bio_write(data)
        self.flush_tls()
        peer = self.conn.get_peer_certificate()
        if peer is not None:
            der = crypto.dump_certificate(crypto.FILETYPE_ASN1, peer)
            self.computer_fp = hashlib.sha256(der).digest()
        self.log.write("handshake", version=self.conn.get_protocol_version_name(),
                       client_fingerprint=b64url(self.computer_fp) if self.computer_fp else None)
        # The computer's first frames may have come in with its last handshake message.
        self.drain()

    def raw_send(self, data):
        if not self.open:
            raise ConnectionClosed()
        if self.silent:
            return
        try:
            self.conn.sendall(data)
        except SSL.Error as e:
            self.log.write("tls_error", op="send", error=str(e))
            self.finish("tls error")
            raise ConnectionClosed()
        self.flush_tls()

    def send_frame(self, ftype, payload, **extra):
        if self.silent:
            return
        if ftype != T_AUDIO:
            self.log.frame("sent", ftype, payload, **extra)
        self.raw_send(bytes([ftype]) + struct.pack(">I", len(payload)) + payload)

    def send_json(self, ftype, rec):
        self.send_frame(ftype, compact(rec))

    def pump(self, timeout):
        """Reads what arrives within timeout and handles whole frames."""
        try:
            ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        except InterruptedError:
            return
        if not ready:
            return
        try:
            data = self.sock.recv(65536)
        except OSError as e:
            self.log.write("socket_error", op="recv", error=str(e))
            self.finish("socket error")
            return
        if not data:
            if not self.close_notify:
                self.log.write("eof")
            self.finish("peer closed")
            return
        self.conn.bio_write(data)
        self.drain()

    def drain(self):
        """Decrypts what the TLS layer holds and handles whole frames."""
        while True:
            try:
                plain = self.conn.recv(65536)
            except SSL.WantReadError:
                break
            except SSL.ZeroReturnError:
                # The computer ended the session: take what came before it,
                # then answer in kind and close.
                self.parse_frames()
                if not self.open:
                    return
                self.close_notify = True
                self.log.write("close_notify")
                try:
                    self.conn.shutdown()
                    self.flush_tls()
                except (SSL.Error, ConnectionClosed):
                    pass
                self.finish("closed by the computer")
                return
            except SSL.Error as e:
                self.parse_frames()
                self.log.write("tls_error", op="recv", error=str(e))
                self.finish("tls error")
                return
            self.inbuf += plain
        try:
            self.flush_tls()
        except ConnectionClosed:
            return
        self.parse_frames()

    def parse_frames(self):
        while len(self.inbuf) >= 5:
            ftype = self.inbuf[0]
            n = struct.unpack(">I", self.inbuf[1:5])[0]
            if n > MAX_PAYLOAD:
                self.log.write("bad_frame", type=ftype, len=n)
                self.finish("payload too large")
                return
            if len(self.inbuf) < 5 + n:
                return
            payload = bytes(self.inbuf[5:5 + n])
            del self.inbuf[:5 + n]
            self.on_frame(ftype, payload)
            if not self.open:
                return

    def on_frame(self, ftype, payload):
        self.log.frame("recv", ftype, payload)
        if ftype == T_PING:
            if self.answer_pings and not self.silent:
                self.send_frame(T_PONG, payload)
            return
        if ftype == T_KEYREQ:
            if self.answer_key_requests and not self.silent and self.video is not None:
                self.log.write("key_frame_request")
                self.video.key_frame_now()
            else:
                self.log.write("key_frame_request", answered=False)
        self.pending.append((ftype, payload))

    def finish(self, why):
        if not self.open:
            return
        self.open = False
        self.video = None
        self.audio = None
        try:
            self.sock.close()
        except OSError:
            pass
        self.log.write("closed", reason=why)

    # -- the run

    def run(self, deadline):
        try:
            self.handshake()
        except ConnectionClosed:
            return
        except (SSL.Error, OSError) as e:
            self.log.write("handshake_failed", error=str(e))
            self.finish("handshake failed")
            return
        script = self.script()
        try:
            wait = next(script)
        except StopIteration:
            wait = Wait(until_closed=True)
        except ConnectionClosed:
            return
        while self.open:
            if now() >= deadline:
                self.log.write("time_limit")
                self.finish("time limit")
                return
            resume = False
            value = None
            if wait.types is not None:
                for k, (ftype, payload) in enumerate(self.pending):
                    if ftype in wait.types:
                        del self.pending[k]
                        value = (ftype, payload)
                        resume = True
                        break
            if not resume and wait.deadline is not None and now() >= wait.deadline:
                resume = True
            if resume:
                try:
                    wait = script.send(value)
                except StopIteration:
                    wait = Wait(until_closed=True)
                except ConnectionClosed:
                    return
                continue
            try:
                for stream in (self.video, self.audio):
                    if stream is not None:
                        stream.tick()
            except ConnectionClosed:
                return
            limit = deadline
            if wait.deadline is not None:
                limit = min(limit, wait.deadline)
            for stream in (self.video, self.audio):
                if stream is not None:
                    limit = min(limit, stream.due())
            try:
                self.pump(limit - now())
            except ConnectionClosed:
                return

    def wait_frame(self, types, timeout):
        got = yield Wait(types=set(types), deadline=now() + timeout)
        return got

    def script(self):
        for step in self.steps:
            name = step.get("do")
            self.log.write("step", do=name)
            handler = getattr(self, "step_" + str(name), None)
            if handler is None:
                self.log.write("step_unknown", do=name)
                continue
            result = handler(step)
            if result is not None:
                yield from result
            if not self.open:
                return

    # -- steps (each returns None or a generator of waits)

    def step_pair(self, step):
        timeout = step.get("timeout", 30)
        got = yield from self.wait_frame([T_PAIRREQ, T_HELLO], timeout)
        if got is None:
            self.log.write("step_timeout", do="pair")
            return
        ftype, payload = got
        if ftype == T_HELLO:
            self.pending.insert(0, got)  # the greeting step still wants it
            if not step.get("optional"):
                self.log.write("pairing_skipped")
            return
        try:
            mode = json.loads(payload).get("mode")
        except (ValueError, AttributeError):
            mode = None
        respond = step.get("respond")
        if respond == "hello":
            self.send_json(T_HELLO, hello_record({}))
        elif respond == "result":
            self.send_json(T_PAIRRESULT, {"accepted": True})
        elif mode == "qr":
            self.send_proof(step)
        else:
            answer = step.get("answer", "accept")
            if self.computer_fp is not None:
                self.log.write("pairing_code", code=pairing_code(self.computer_fp, self.fingerprint))
            if answer == "accept":
                self.send_json(T_PAIRRESULT, {"accepted": True})
            elif answer == "refuse":
                rec = {"accepted": False}
                if step.get("reason") is not None:
                    rec["reason"] = step["reason"]
                self.send_json(T_PAIRRESULT, rec)
                return
            elif answer == "error":
                rec = {"code": step.get("code", "pairing"), "message": step.get("message", "")}
                self.send_json(T_ERROR, rec)
                return
            elif answer == "none":
                pass
        result = yield from self.wait_frame([T_PAIRRESULT], step.get("result_timeout", 120))
        if result is None:
            self.log.write("step_timeout", do="pair")

    def send_proof(self, step):
        kind = step.get("proof", "good")
        secret_text = step.get("secret") or self.args.secret
        secret = b64url_decode(secret_text) if secret_text else b"\0" * 16
        fp = self.computer_fp or b"\0" * 32
        tag = pair_proof(secret, self.fingerprint, fp)
        if kind == "good":
            text = b64url(tag)
        elif kind == "wrong":
            text = b64url(bytes([tag[0] ^ 1]) + tag[1:])
        elif kind == "short":
            text = b64url(tag[:31])
        elif kind == "long":
            text = b64url(tag + b"\0")
        elif kind == "not_base64":
            text = "not*base64url!" + b64url(tag)[14:]
        else:
            text = str(kind)
        self.send_json(T_PAIRPROOF, {"proof": text})

    def step_wait_frame(self, step):
        got = yield from self.wait_frame([step["type"]], step.get("timeout", 30))
        if got is None:
            self.log.write("step_timeout", do="wait_frame", type=step["type"])

    def step_greet(self, step):
        got = yield from self.wait_frame([T_HELLO], step.get("timeout", 30))
        if got is None:
            self.log.write("step_timeout", do="greet")
            return
        self.send_json(T_HELLO, hello_record({}))
        self.send_json(T_CAPS, capabilities_record({}))
        self.send_json(T_STATE, state_record({}))

    def step_hello(self, step):
        self.send_json(T_HELLO, hello_record(step))

    def step_capabilities(self, step):
        self.send_json(T_CAPS, capabilities_record(step))

    def step_state(self, step):
        self.send_json(T_STATE, state_record(step))

    def step_stream_format(self, step):
        self.send_json(T_STREAMFMT, stream_format_record(step))

    def step_audio_format(self, step):
        self.send_json(T_AUDIOFMT, audio_format_record(step))

    def step_error(self, step):
        self.send_json(T_ERROR, {"code": step.get("code", "not_paired"),
                                 "message": step.get("message", "this computer isn't paired")})

    def step_ping(self, step):
        self.send_json(T_PING, {"t": self.clock_us()})

    def step_send(self, step):
        if "json" in step:
            payload = compact(step["json"])
        elif "text" in step:
            # "repeat" sends the text that many times, between "before" and
            # "after": large payloads without a large scenario.
            payload = (step.get("before", "") + step["text"] * int(step.get("repeat", 1)) +
                       step.get("after", "")).encode()
        else:
            payload = bytes.fromhex(step.get("hex", ""))
        self.send_frame(int(step["type"]), payload)

    def step_invalid_json(self, step):
        self.send_frame(int(step.get("type", T_STATE)), step.get("text", '{"camera":').encode())

    def step_garbage(self, step):
        rng = random.Random(step.get("seed", 1))
        types = step.get("types", UNUSED_TYPES)
        for _ in range(int(step.get("count", 20))):
            payload = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, int(step.get("max_len", 512)))))
            self.send_frame(rng.choice(types), payload)

    def step_oversized(self, step):
        n = int(step.get("length", MAX_PAYLOAD + 1))
        ftype = int(step.get("type", T_VIDEO))
        self.log.write("sent", type=ftype, len=n, oversized=True)
        self.raw_send(bytes([ftype]) + struct.pack(">I", n) + b"\0" * int(step.get("follow", 64)))

    def step_raw(self, step):
        data = bytes.fromhex(step["hex"])
        self.log.write("sent_raw", hex=data[:64].hex(), len=len(data))
        self.raw_send(data)

    def step_video(self, step):
        stream = VideoStream(self, step)
        if step.get("send_format", True):
            fmt = {k: step[k] for k in ("width", "height", "rotation", "mirror") if k in step}
            fmt["codec"] = stream.codec
            fmt["fps"] = int(round(stream.fps))
            self.send_json(T_STREAMFMT, stream_format_record(fmt))
        self.video = stream
        self.log.write("video_start", access_units=len(stream.aus),
                       key_frames=sum(1 for _, k in stream.aus if k), fps=stream.fps)

    def step_audio(self, step):
        if step.get("send_format", True):
            self.send_json(T_AUDIOFMT, audio_format_record({}))
        self.audio = AudioStream(self, step)
        self.log.write("audio_start", freq=self.audio.freq)

    def step_stop_video(self, step):
        if self.video is not None:
            self.video.stop("stopped")

    def step_stop_audio(self, step):
        if self.audio is not None:
            self.audio.stop("stopped")

    def step_sleep(self, step):
        yield Wait(deadline=now() + float(step.get("seconds", 1)))

    def step_set(self, step):
        if "answer_pings" in step:
            self.answer_pings = bool(step["answer_pings"])
        if "answer_key_requests" in step:
            self.answer_key_requests = bool(step["answer_key_requests"])

    def step_silence(self, step):
        self.video = None
        self.audio = None
        self.silent = True

    def step_close(self, step):
        try:
            self.conn.shutdown()
            self.flush_tls()
        except (SSL.Error, ConnectionClosed):
            pass
        self.finish("closed by the phone")

    def step_drop(self, step):
        if step.get("reset"):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.finish("dropped by the phone")
            return
        # End the TCP stream without a TLS close_notify, but keep reading until
        # the computer closes, so that late pings do not turn the FIN into a reset.
        self.video = None
        self.audio = None
        self.silent = True
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.log.write("dropped")
        end = now() + 5
        while now() < end:
            try:
                r, _, _ = select.select([self.sock], [], [], max(0.0, end - now()))
                if r and not self.sock.recv(65536):
                    break
            except OSError:
                break
        self.finish("dropped by the phone")


# ---------------------------------------------------------------- main

def load_scenario(args):
    text = None
    if args.scenario_file:
        text = open(args.scenario_file).read()
    elif args.scenario:
        text = args.scenario
    if text is None:
        return [[{"do": "pair", "optional": True}, {"do": "greet"}]]
    data = json.loads(text)
    if isinstance(data, dict):
        return data["connections"]
    return [data]


# Options whose values may begin with "-" (base64url text): "--secret -x"
# becomes "--secret=-x", which argparse cannot be talked out of otherwise.
VALUE_OPTIONS = ("--secret", "--announce-id", "--announce-pair", "--announce", "--scenario")


def join_option_values(argv):
    out = []
    i = 0
    while i < len(argv):
        if argv[i] in VALUE_OPTIONS and i + 1 < len(argv):
            out.append(argv[i] + "=" + argv[i + 1])
            i += 2
        else:
            out.append(argv[i])
            i += 1
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="Fake phone test peer")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--identity", help="PEM file with the phone's certificate and key (made when missing)")
    ap.add_argument("--secret", help="QR pairing one-time secret, base64url")
    ap.add_argument("--log", help="log file (JSON lines); default standard error")
    ap.add_argument("--connections", type=int, default=1, help="connections to serve; 0 = until killed")
    ap.add_argument("--scenario", help="scenario as JSON text")
    ap.add_argument("--scenario-file", help="scenario as a JSON file")
    ap.add_argument("--time-limit", type=float, default=120.0, help="seconds a connection may last")
    ap.add_argument("--handshake-delay", type=float, default=0.0,
                    help="seconds to wait after accepting before the TLS handshake")
    ap.add_argument("--announce", metavar="NAME",
                    help="announce by mDNS as NAME (python3-zeroconf; needs an address as --host)")
    ap.add_argument("--announce-id", default="fake-phone", help="TXT id")
    ap.add_argument("--announce-version", default="2", help="TXT v")
    ap.add_argument("--announce-pair", help="TXT pair, as during a QR pairing")
    args = ap.parse_args(join_option_values(sys.argv[1:] if argv is None else argv))

    log = Log(args.log)
    scenario = load_scenario(args)
    cert, key, fingerprint = load_identity(args.identity)
    ctx = tls_context(cert, key)

    listener = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(4)
    port = listener.getsockname()[1]
    if args.announce:
        import atexit
        import signal
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import mdns_announce
        txt = {"id": args.announce_id, "v": args.announce_version, "fp": b64url(fingerprint)}
        if args.announce_pair is not None:
            txt["pair"] = args.announce_pair
        # Withdrawn with a goodbye at exit and on SIGTERM.
        atexit.register(mdns_announce.register(args.announce, port, txt, [args.host]))
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    log.write("listening", port=port, fingerprint=b64url(fingerprint))
    print("listening port=%d fingerprint=%s" % (port, b64url(fingerprint)), flush=True)

    served = 0
    while args.connections == 0 or served < args.connections:
        sock, peer = listener.accept()
        served += 1
        log.conn = served
        log.write("accepted", peer="%s:%d" % peer[:2])
        steps = scenario[min(served, len(scenario)) - 1]
        if args.handshake_delay > 0:
            time.sleep(args.handshake_delay)
        phone = Phone(sock, ctx, fingerprint, args, log, steps)
        phone.run(now() + args.time_limit)
        phone.finish("done")
    log.conn = 0
    log.write("done", connections=served)
    return 0


if __name__ == "__main__":
    sys.exit(main())
