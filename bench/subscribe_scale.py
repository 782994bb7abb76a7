#!/usr/bin/python3
"""One client making N subscriptions with one filter per SUBSCRIBE packet, as
real clients do, against vantrel (no storage, the daemon's defaults, the File
backend) and mosquitto in one run. Prints per broker and N: the time for all
SUBACKs, the longest PINGREQ round trip of another client meanwhile, and the
broker's resident memory before and after.

  bench/subscribe_scale.py --vantrel build/release/src/vantrel --counts 10000 100000
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from loopback import free_port, rss_kb, stop, wait_port  # noqa: E402
from raw_mqtt import WINDOW, connect, read_exactly, subscribe_packet  # noqa: E402


def run_subscriptions(port, count, limit):
    client = connect(port, "scale", False)
    pinger = connect(port, "pinger", True)
    worst = [0.0]
    done = threading.Event()

    def ping():
        while not done.is_set():
            t = time.perf_counter()
            pinger.sendall(b"\xc0\x00")
            read_exactly(pinger, 2)
            worst[0] = max(worst[0], time.perf_counter() - t)
            time.sleep(0.02)

    thread = threading.Thread(target=ping)
    thread.start()
    start = time.perf_counter()
    made = 0
    for first in range(0, count, WINDOW):
        if time.perf_counter() - start > limit:
            break
        n = min(WINDOW, count - first)
        client.sendall(b"".join(subscribe_packet(i, f"dev/{i}/+") for i in range(first, first + n)))
        read_exactly(client, 5 * n)
        made += n
    elapsed = time.perf_counter() - start
    done.set()
    thread.join()
    return client, pinger, elapsed, worst[0], made


def vantrel_command(binary, port, workdir, kind):
    storage = {"no storage": {"enable_persistence": False},
               "daemon defaults": {"backend": "Memory", "enable_persistence": True, "persist_retained_only": True},
               "File": {"backend": "File", "enable_persistence": True}}[kind]
    storage["base_dir"] = os.path.join(workdir, "storage")
    conf = os.path.join(workdir, "engine.json")
    with open(conf, "w") as f:
        json.dump({"bind_addresses": [f"127.0.0.1:{port}"], "storage_config": storage}, f)
    return [binary, "--headless", "-c", conf]


def mosquitto_command(port, workdir):
    conf = os.path.join(workdir, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n")
    return [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf]


def measure_one(cmd_for, count, limit):
    """One broker, freshly started, takes `count` one-filter SUBSCRIBE packets:
    a dict of seconds, worst_ping_ms, made, rss_before_kb and rss_after_kb,
    or of error."""
    workdir = tempfile.mkdtemp(prefix="subscribe_scale_")
    port = free_port()
    proc = subprocess.Popen(cmd_for(port, workdir), cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port, proc):
            return {"error": "did not start"}
        time.sleep(0.3)
        before = rss_kb(proc.pid)
        client, pinger, elapsed, worst, made = run_subscriptions(port, count, limit)
        time.sleep(0.5)
        after = rss_kb(proc.pid)
        client.close()
        pinger.close()
        return {"seconds": elapsed, "worst_ping_ms": worst * 1000, "made": made,
                "rss_before_kb": before, "rss_after_kb": after}
    finally:
        stop(proc)
        shutil.rmtree(workdir, ignore_errors=True)


def measure(broker, cmd_for, count, limit):
    r = measure_one(cmd_for, count, limit)
    if "error" in r:
        return f"{broker}: {r['error']}"
    elapsed, before, after = r["seconds"], r["rss_before_kb"], r["rss_after_kb"]
    timing = f"{elapsed:7.2f} s" if r["made"] == count else f"only {r['made']} in {elapsed:.0f} s"
    return (f"{broker:<26} {count:>7} subscriptions  {timing}   worst ping {r['worst_ping_ms']:7.1f} ms   "
            f"RSS +{(after - before) / 1024:6.1f} MB ({before / 1024:.1f} -> {after / 1024:.1f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vantrel", required=True)
    ap.add_argument("--counts", type=int, nargs="+", default=[10000, 100000])
    ap.add_argument("--kinds", nargs="+", default=["no storage", "daemon defaults", "File", "mosquitto"])
    ap.add_argument("--limit", type=float, default=300.0, help="seconds after which a run stops short")
    args = ap.parse_args()
    args.vantrel = os.path.abspath(args.vantrel)  # brokers run in their own work folders
    for count in args.counts:
        for kind in args.kinds:
            if kind == "mosquitto":
                line = measure("mosquitto 2.0.11", mosquitto_command, count, args.limit)
            else:
                command = lambda p, w, k=kind: vantrel_command(args.vantrel, p, w, k)  # noqa: E731
                line = measure("vantrel " + kind, command, count, args.limit)
            print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
