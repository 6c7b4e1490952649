#!/usr/bin/python3
"""Announces one service by mDNS with python3-zeroconf until SIGTERM or SIGINT
(then withdraws it with a goodbye) or SIGKILL (no goodbye).

Prints "announced" once the service is registered. With --listen it also
accepts TCP connections on the port (each is closed at once), so a test can
dial the announced address.
"""
import argparse
import ipaddress
import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceInfo, Zeroconf


TYPE = "_glimmerframe._tcp.local."


def register(name, port, txt, addresses, host="fakephone.local.", type_=TYPE):
    """Announces a service; returns a function that withdraws it (goodbye).

    txt: {key: value or None}; addresses: textual IPv4/IPv6 addresses."""
    props = {k.encode(): (v.encode() if v is not None else None) for k, v in txt.items()}
    packed = [ipaddress.ip_address(x.split("%")[0]).packed for x in addresses]
    v6 = any(len(x) == 16 for x in packed)
    v4 = any(len(x) == 4 for x in packed)
    ip_version = IPVersion.All if (v6 and v4) else (IPVersion.V6Only if v6 else IPVersion.V4Only)
    zc = Zeroconf(ip_version=ip_version)
    info = ServiceInfo(type_, name + "." + type_, port=port, properties=props, server=host, addresses=packed)
    zc.register_service(info)

    def withdraw():
        zc.unregister_service(info)
        zc.close()

    return withdraw


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--type", default=TYPE)
    p.add_argument("--name", required=True, help="instance label")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="fakephone.local.")
    p.add_argument("--address", action="append", default=[], help="announced address (repeatable)")
    p.add_argument("--txt", action="append", default=[], help="key=value (repeatable)")
    p.add_argument("--listen", action="store_true")
    a = p.parse_args()

    txt = {}
    for entry in a.txt:
        key, sep, value = entry.partition("=")
        txt[key] = value if sep else None

    if a.listen:
        srv = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        srv.bind(("::", a.port))
        srv.listen(8)

        def accept():
            while True:
                conn, _ = srv.accept()
                conn.close()

        threading.Thread(target=accept, daemon=True).start()

    withdraw = register(a.name, a.port, txt, a.address, a.host, a.type)
    print("announced", flush=True)

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    withdraw()
    print("withdrawn", flush=True)


if __name__ == "__main__":
    sys.exit(main())
