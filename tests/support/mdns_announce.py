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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--type", default="_glimmerframe._tcp.local.")
    p.add_argument("--name", required=True, help="instance label")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="fakephone.local.")
    p.add_argument("--address", action="append", default=[], help="announced address (repeatable)")
    p.add_argument("--txt", action="append", default=[], help="key=value (repeatable)")
    p.add_argument("--listen", action="store_true")
    a = p.parse_args()

    props = {}
    for entry in a.txt:
        key, sep, value = entry.partition("=")
        props[key.encode()] = value.encode() if sep else None
    addresses = [ipaddress.ip_address(x.split("%")[0]).packed for x in a.address]
    v6 = any(len(x) == 16 for x in addresses)
    v4 = any(len(x) == 4 for x in addresses)
    ip_version = IPVersion.All if (v6 and v4) else (IPVersion.V6Only if v6 else IPVersion.V4Only)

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

    zc = Zeroconf(ip_version=ip_version)
    info = ServiceInfo(a.type, a.name + "." + a.type, port=a.port, properties=props,
                       server=a.host, addresses=addresses)
    zc.register_service(info)
    print("announced", flush=True)

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait()
    zc.unregister_service(info)
    zc.close()
    print("withdrawn", flush=True)


if __name__ == "__main__":
    sys.exit(main())
