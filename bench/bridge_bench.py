#!/usr/bin/python3
"""Outbound bridge throughput, side by side: a publisher floods a local broker
whose bridge forwards to a remote mosquitto, where one subscriber counts what
arrives. The local broker is vantrel (engine-form bridge) or mosquitto (its own
bridge); the remote is mosquitto in both runs, on free loopback ports.

  bench/bridge_bench.py --vantrel build/release/src/vantrel --qos 1 --messages 400000

Prints, per local broker: messages acknowledged to the publisher, delivered to
the remote subscriber, delivered msg/s (first to last delivery) and the local
broker's peak RSS.
"""
import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from loopback import free_port, wait_port  # noqa: E402

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def remaining_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def packet(kind, body):
    return bytes([kind]) + remaining_length(len(body)) + body


def mqtt_str(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def connect(port, client_id):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(packet(0x10, mqtt_str("MQTT") + bytes([4, 0x02]) + struct.pack(">H", 600) + mqtt_str(client_id)))
    got = b""
    while len(got) < 4:
        got += s.recv(4 - len(got))
    return s


def publishes(topic, count, qos, size):
    chunk = bytearray()
    for i in range(count):
        payload = str(i).encode().ljust(size, b"x")  # distinct: a repeated payload is a loop to the bridge
        if qos:
            body = mqtt_str(topic) + struct.pack(">H", i % 65535 + 1) + payload
            chunk += packet(0x30 | (qos << 1), body)
        else:
            chunk += packet(0x30, mqtt_str(topic) + payload)
        if len(chunk) > 1 << 16:
            yield bytes(chunk)
            chunk = bytearray()
    if chunk:
        yield bytes(chunk)


class Subscriber(threading.Thread):
    def __init__(self, port, topic):
        super().__init__(daemon=True)
        self.sock = connect(port, "bench-sub")
        self.sock.sendall(packet(0x82, struct.pack(">H", 1) + mqtt_str(topic) + bytes([0])))
        got = b""
        while len(got) < 5:
            got += self.sock.recv(5 - len(got))
        self.count = 0
        self.first = self.last = None

    def run(self):
        buf = b""
        while True:
            data = self.sock.recv(1 << 20)
            if not data:
                return
            now = time.monotonic()
            buf += data
            pos, n = 0, len(buf)
            got = 0
            while pos + 2 <= n:
                mult, length, i = 1, 0, pos + 1
                while i < n:
                    b = buf[i]
                    length += (b & 0x7F) * mult
                    mult *= 128
                    i += 1
                    if not b & 0x80:
                        break
                else:
                    break
                if i + length > n:
                    break
                if buf[pos] >> 4 == 3:
                    got += 1
                pos = i + length
            buf = buf[pos:]
            if got:
                self.count += got
                if self.first is None:
                    self.first = now
                self.last = now


def peak_rss_kb(pid, stop, out):
    peak = 0
    while not stop.is_set():
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            break
        time.sleep(0.05)
    out.append(peak)


def start(cmd, port, workdir, name):
    log = open(os.path.join(workdir, name + ".log"), "w")
    proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    if not wait_port(port, proc):
        raise SystemExit(f"{name} did not start")
    return proc


def run(local, args):
    workdir = tempfile.mkdtemp(prefix=f"bridge_bench_{local}_")
    remote_port, local_port = free_port(), free_port()
    with open(os.path.join(workdir, "remote.conf"), "w") as f:
        f.write(f"listener {remote_port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n")
    procs = [start([MOSQUITTO, "-c", os.path.join(workdir, "remote.conf")], remote_port, workdir, "remote")]
    try:
        sub = Subscriber(remote_port, "b1/#")
        sub.start()
        if local == "mosquitto":
            with open(os.path.join(workdir, "local.conf"), "w") as f:
                f.write(f"listener {local_port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n"
                        f"connection out\naddress 127.0.0.1:{remote_port}\ntopic b1/# out {args.qos}\n")
            cmd = [MOSQUITTO, "-c", os.path.join(workdir, "local.conf")]
        else:
            conf = os.path.join(workdir, "engine.json")
            with open(conf, "w") as f:
                json.dump({"bind_addresses": [f"127.0.0.1:{local_port}"],
                           "bridges": [{"name": "out", "client_id": "bench-bridge",
                                        "remote_address": f"127.0.0.1:{remote_port}",
                                        "topics": [{"pattern": "b1/#", "direction": "out",
                                                    "qos": ["AtMostOnce", "AtLeastOnce", "ExactlyOnce"][args.qos]}]}]},
                          f)
            cmd = [args.vantrel, "--headless", "-c", conf]
        local_proc = start(cmd, local_port, workdir, "local")
        procs.append(local_proc)
        time.sleep(1.5)  # the bridge connects
        stop, peak = threading.Event(), []
        sampler = threading.Thread(target=peak_rss_kb, args=(local_proc.pid, stop, peak))
        sampler.start()
        pubs, acked = [], [0] * args.publishers

        def pub(k):
            s = connect(local_port, f"bench-pub-{k}")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            done = threading.Event()

            def drain():
                while not done.is_set():
                    try:
                        data = s.recv(1 << 20)
                    except OSError:
                        return
                    if not data:
                        return
                    acked[k] += len(data) // 4

            reader = threading.Thread(target=drain, daemon=True)
            reader.start()
            for chunk in publishes(f"b1/{k}", args.messages, args.pub_qos, args.size):
                s.sendall(chunk)
            deadline = time.monotonic() + 60
            while args.pub_qos and acked[k] < args.messages and time.monotonic() < deadline:
                time.sleep(0.01)
            pubs.append(s)

        threads = [threading.Thread(target=pub, args=(k,)) for k in range(args.publishers)]
        begin = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = args.messages * args.publishers
        quiet = time.monotonic()
        while sub.count < total and time.monotonic() - quiet < 3:
            before = sub.count
            time.sleep(0.5)
            if sub.count != before:
                quiet = time.monotonic()
        stop.set()
        sampler.join()
        span = (sub.last - sub.first) if sub.first and sub.last and sub.last > sub.first else float("nan")
        return {"published": total, "acked": sum(acked) if args.pub_qos else None, "delivered": sub.count,
                "delivered_per_s": round(sub.count / span) if span == span else None,
                "elapsed_s": round(time.monotonic() - begin, 2), "peak_rss_kb": peak[0] if peak else None}
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        if not os.environ.get("KEEP"):
            shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vantrel", required=True)
    ap.add_argument("--qos", type=int, default=1, choices=[0, 1, 2], help="QoS of the bridge's mapping")
    ap.add_argument("--pub-qos", type=int, default=None, help="QoS of the publishers (default: --qos)")
    ap.add_argument("--publishers", type=int, default=2)
    ap.add_argument("--messages", type=int, default=200000, help="per publisher")
    ap.add_argument("--size", type=int, default=64)
    ap.add_argument("--brokers", default="vantrel,mosquitto")
    args = ap.parse_args()
    if args.pub_qos is None:
        args.pub_qos = args.qos
    for local in args.brokers.split(","):
        print(local, json.dumps(run(local, args)), flush=True)


if __name__ == "__main__":
    main()
