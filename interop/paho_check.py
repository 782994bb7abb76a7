#!/usr/bin/python3
"""Interoperability checks with the Eclipse Paho Python client (python3-paho-mqtt)
against a broker, over TCP, WebSocket or TLS, in MQTT 3.1.1 and 5.0: delivery at
QoS 0, 1 and 2, a retained message, a will, and a persistent session that gets
what was published while it was away.

  interop/paho_check.py --port 1883
  interop/paho_check.py --port 8080 --transport websockets --ws-path /mqtt
  interop/paho_check.py --port 8883 --transport tls --cafile ca.pem

Prints one line per failed check and exits 1 when any failed.
"""
import argparse
import os
import queue
import ssl
import sys
import time
import uuid

import paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes

WAIT = 10.0
VERSIONS = {"3.1.1": mqtt.MQTTv311, "5.0": mqtt.MQTTv5}


class Peer:
    """One client on its own network thread; received messages land in a queue."""

    def __init__(self, args, version, client_id=None, persistent=False, will=None):
        self.version = version
        self.messages = queue.Queue()
        self.acks = queue.Queue()
        self.connected = queue.Queue()
        kwargs = {"client_id": client_id or f"paho-{uuid.uuid4().hex[:10]}", "protocol": version,
                  "transport": "websockets" if args.transport in ("websockets", "wss") else "tcp"}
        if version != mqtt.MQTTv5:
            kwargs["clean_session"] = not persistent
        self.c = mqtt.Client(**kwargs)
        if args.transport in ("websockets", "wss"):
            self.c.ws_set_options(path=args.ws_path)
        if args.transport in ("tls", "wss"):
            self.c.tls_set(ca_certs=args.cafile, cert_reqs=ssl.CERT_REQUIRED)
        if will is not None:
            self.c.will_set(will[0], will[1], qos=1)
        self.c.on_connect = lambda c, u, flags, rc, props=None: self.connected.put((flags, rc))
        self.c.on_message = lambda c, u, m: self.messages.put(m)
        self.c.on_subscribe = lambda c, u, mid, granted, props=None: self.acks.put(("sub", mid))
        self.c.on_publish = lambda c, u, mid: self.acks.put(("pub", mid))
        props = None
        clean_start = mqtt.MQTT_CLEAN_START_FIRST_ONLY
        if version == mqtt.MQTTv5:
            clean_start = not persistent
            if persistent:
                props = Properties(PacketTypes.CONNECT)
                props.SessionExpiryInterval = 3600
        if version == mqtt.MQTTv5:
            self.c.connect(args.host, args.port, keepalive=30, clean_start=clean_start, properties=props)
        else:
            self.c.connect(args.host, args.port, keepalive=30)
        self.c.loop_start()
        flags, rc = self.connected.get(timeout=WAIT)
        self.session_present = flags.get("session present", 0) == 1
        if rc != 0:
            raise RuntimeError(f"connection refused: {rc}")

    def subscribe(self, topic, qos):
        _, mid = self.c.subscribe(topic, qos)
        self._wait_ack("sub", mid)

    def publish(self, topic, payload, qos, retain=False):
        info = self.c.publish(topic, payload, qos=qos, retain=retain)
        info.wait_for_publish(timeout=WAIT)
        if not info.is_published():
            raise RuntimeError(f"publish to {topic} not completed")

    def receive(self, n, timeout=WAIT):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                got.append(self.messages.get(timeout=left))
            except queue.Empty:
                break
        return got

    def vanish(self):
        """Gone without DISCONNECT: the socket is closed under the client."""
        self.c.loop_stop()
        self.c.socket().close()

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()

    def _wait_ack(self, kind, mid):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                k, m = self.acks.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                break
            if (k, m) == (kind, mid):
                return
        raise RuntimeError(f"no {kind} acknowledgement")


def check_qos(args, version, base):
    for qos in (0, 1, 2):
        topic = f"{base}/q{qos}"
        sub = Peer(args, version)
        sub.subscribe(topic, qos)
        pub = Peer(args, version)
        for n in range(3):
            pub.publish(topic, f"m{n}", qos)
        got = [(m.payload.decode(), m.qos) for m in sub.receive(3)]
        pub.close()
        sub.close()
        want = [(f"m{n}", qos) for n in range(3)]
        if got != want:
            yield f"QoS {qos}: got {got}, want {want}"


def check_retained(args, version, base):
    topic = f"{base}/retained"
    pub = Peer(args, version)
    pub.publish(topic, "kept", 1, retain=True)
    sub = Peer(args, version)
    sub.subscribe(topic, 1)
    got = [(m.payload.decode(), bool(m.retain)) for m in sub.receive(1)]
    pub.publish(topic, b"", 1, retain=True)  # clears it for later runs
    pub.close()
    sub.close()
    if got != [("kept", True)]:
        yield f"retained: got {got}"


def check_will(args, version, base):
    topic = f"{base}/will"
    watcher = Peer(args, version)
    watcher.subscribe(topic, 1)
    doomed = Peer(args, version, will=(topic, "gone"))
    doomed.vanish()
    got = [m.payload.decode() for m in watcher.receive(1)]
    watcher.close()
    if got != ["gone"]:
        yield f"will: got {got}"


def check_session(args, version, base):
    topic = f"{base}/session"
    cid = f"paho-s-{uuid.uuid4().hex[:10]}"
    first = Peer(args, version, client_id=cid, persistent=True)
    first.subscribe(topic, 1)
    first.close()
    pub = Peer(args, version)
    for n in range(3):
        pub.publish(topic, f"s{n}", 1)
    pub.close()
    back = Peer(args, version, client_id=cid, persistent=True)
    got = [m.payload.decode() for m in back.receive(3)]
    present = back.session_present
    back.close()
    if not present:
        yield "session: session present not set on return"
    if got != ["s0", "s1", "s2"]:
        yield f"session: got {got}"


CHECKS = [check_qos, check_retained, check_will, check_session]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--transport", choices=["tcp", "websockets", "tls", "wss"], default="tcp")
    ap.add_argument("--ws-path", default="/mqtt")
    ap.add_argument("--cafile")
    args = ap.parse_args()

    failed = passed = 0
    for name, version in VERSIONS.items():
        base = f"interop/paho/{os.getpid()}/{args.transport}/{name}"
        for check in CHECKS:
            label = f"{args.transport} {name} {check.__name__[6:]}"
            try:
                problems = list(check(args, version, base))
            except Exception as e:  # a refused connection or a missing ack is a failure too
                problems = [f"{type(e).__name__}: {e}"]
            for p in problems:
                print(f"FAIL {label}: {p}")
            failed += 1 if problems else 0
            passed += 0 if problems else 1
    print(f"paho {args.transport}: {passed} checks passed, {failed} checks failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
