#!/usr/bin/python3
"""Misbehaving clients against a broker on 127.0.0.1:PORT: each must be
disconnected while a well-behaved client keeps getting its messages through, and
2 000 connections opened and dropped at once must leave the broker's memory near
where it started (read from /proc/PID when --pid is given).

  interop/robustness_check.py --port 1883 --pid 4242

Prints one line per failed check; exit status 1 when any failed.
"""
import argparse
import os
import queue
import random
import socket
import sys
import threading
import time

import paho.mqtt.client as mqtt

from loopback import rss_kb

# Longest a broker may keep a connection that never completes its CONNECT.
SILENT_LIMIT = 30.0
# Longest the broker may take to give back the memory of a dropped burst.
SETTLE_LIMIT = 20.0


def connect_packet(client_id=b"robust"):
    body = b"\x00\x04MQTT\x04\x02\x00\x3c" + len(client_id).to_bytes(2, "big") + client_id
    return b"\x10" + bytes([len(body)]) + body


# (name, bytes sent, then the socket is left open)
ABUSE = [
    ("random bytes", bytes(random.Random(7).getrandbits(8) for _ in range(4096))),
    ("truncated CONNECT", connect_packet()[:9]),
    # The longest length four bytes can say, then a fifth continuation byte: ~1 GiB.
    ("1 GiB remaining length", b"\x10\xff\xff\xff\xff\x03"),
    ("largest remaining length, no body", b"\x10\xff\xff\xff\x7f" + b"\x00\x04MQTT"),
    ("PUBLISH before CONNECT", b"\x30\x07\x00\x03a/bxy"),
    ("nothing at all", b""),
]


def closed_within(sock, seconds):
    """True when the broker closes (or resets) the connection in time."""
    sock.settimeout(0.5)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


class Bystander:
    """A client that keeps sending itself QoS 1 messages while others misbehave."""

    def __init__(self, port):
        self.got = queue.Queue()
        self.c = mqtt.Client(client_id=f"bystander-{os.getpid()}", protocol=mqtt.MQTTv311)
        self.c.on_message = lambda c, u, m: self.got.put(m.payload)
        self.c.connect("127.0.0.1", port)
        self.c.loop_start()
        self.c.subscribe("robust/echo", 1)[1]
        time.sleep(0.3)
        self.n = 0

    def round_trip(self):
        self.n += 1
        payload = f"ping{self.n}".encode()
        self.c.publish("robust/echo", payload, qos=1)
        try:
            while True:
                if self.got.get(timeout=5) == payload:
                    return True
        except queue.Empty:
            return False

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int)
    ap.add_argument("--connections", type=int, default=2000)
    args = ap.parse_args()
    failures = []

    bystander = Bystander(args.port)
    socks = []
    for name, data in ABUSE:
        s = socket.create_connection(("127.0.0.1", args.port))
        if data:
            try:
                s.sendall(data)
            except OSError:
                pass
        socks.append((name, s))
    results = {}

    def watch(name, s):
        results[name] = closed_within(s, SILENT_LIMIT)

    threads = [threading.Thread(target=watch, args=(n, s)) for n, s in socks]
    for t in threads:
        t.start()
    if not bystander.round_trip():
        failures.append("a well-behaved client got no message while others misbehaved")
    for t in threads:
        t.join()
    for name, _ in socks:
        if not results.get(name):
            failures.append(f"{name}: still connected after {SILENT_LIMIT:.0f} s")
    for _, s in socks:
        s.close()
    if not bystander.round_trip():
        failures.append("a well-behaved client got no message after the misbehaving ones")

    if args.pid:
        before = rss_kb(args.pid)
        # Opened and dropped at once, half of them mid-handshake.
        conns = []
        for i in range(args.connections):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", args.port))
            conns.append(s)
        time.sleep(0.5)
        for i, s in enumerate(conns):
            if i % 2 == 0:
                try:
                    s.send(connect_packet(f"drop{i}".encode()))
                except OSError:
                    pass
        time.sleep(1.0)
        peak = rss_kb(args.pid)
        for s in conns:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        # The broker tears the connections down (with file storage that takes
        # seconds for 2 000) and then gives the memory back; a leak never comes
        # back, however long it is given.
        closed_at = time.monotonic()
        while True:
            time.sleep(0.5)
            after = rss_kb(args.pid)
            grown = after - before
            allowed = max(8 * 1024, (peak - before) // 2)
            if grown <= allowed or time.monotonic() - closed_at > SETTLE_LIMIT:
                break
        settled = time.monotonic() - closed_at
        print(f"RSS before {before} KiB, with {args.connections} connections {peak} KiB, "
              f"after {after} KiB ({settled:.1f} s after they were dropped)")
        if grown > allowed:
            failures.append(f"RSS grew by {grown} KiB after {args.connections} connections came and went")
        if not bystander.round_trip():
            failures.append("a well-behaved client got no message after the connection burst")

    bystander.close()
    for f in failures:
        print(f"FAIL {f}")
    print(f"robustness: {'all passed' if not failures else str(len(failures)) + ' failed'}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
