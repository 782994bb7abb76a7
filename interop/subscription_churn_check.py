#!/usr/bin/python3
"""Subscription churn against a broker on 127.0.0.1:PORT: a clean-session client
makes FILTERS subscriptions (one filter per SUBSCRIBE packet, as real clients do)
and disconnects, ROUNDS times. After each round the broker's resident memory,
read from /proc/PID, must come back within LIMIT MiB of what it was before the
first round, within SETTLE seconds: what the subscriptions took is free again,
and the broker must give it back rather than keep it.

  interop/subscription_churn_check.py --port 1883 --pid 4242
  interop/subscription_churn_check.py --port 1883 --pid 4242 --full-wait   # RSS read SETTLE s after each round
  interop/subscription_churn_check.py --vantrel build/release/src/vantrel
  interop/subscription_churn_check.py --vantrel build/release/src/vantrel --storage file

With --vantrel the program is started here on a free loopback port and stopped
at the end: with the background daemon's storage settings (retained messages
only, in memory), or with --storage file the engine's default, sessions and
messages written to files (a clean session included, until the client leaves).

Prints one line per round; exit status 1 when a round ended above the limit.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from loopback import free_port, rss_kb, stop, wait_port
from raw_mqtt import WINDOW, connect, read_exactly, subscribe_packet


def one_round(port, filters):
    """Connects with a clean session, subscribes `filters` filters, disconnects."""
    s = connect(port, "churn", True, timeout=60)
    for first in range(0, filters, WINDOW):
        n = min(WINDOW, filters - first)
        s.sendall(b"".join(subscribe_packet(i, f"churn/{i}/+") for i in range(first, first + n)))
        read_exactly(s, 5 * n)
    s.sendall(b"\xe0\x00")
    s.close()


def started_broker(binary, workdir, storage):
    """vantrel on a free port with the daemon's storage settings, or with file
    storage when `storage` is "file": (process, port)."""
    port = free_port()
    conf = os.path.join(workdir, "engine.json")
    memory = storage == "memory"
    with open(conf, "w") as f:
        json.dump({"bind_addresses": [f"127.0.0.1:{port}"],
                   "storage_config": {"backend": "Memory" if memory else "File",
                                      "base_dir": os.path.join(workdir, "storage"),
                                      "enable_persistence": True, "persist_retained_only": memory}}, f)
    proc = subprocess.Popen([binary, "--headless", "-c", conf], cwd=workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port, proc):
        stop(proc)
        raise RuntimeError("the broker did not start")
    time.sleep(0.5)  # its start-up allocations settle before the idle figure is read
    return proc, port


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int)
    ap.add_argument("--pid", type=int)
    ap.add_argument("--vantrel", help="start this program instead of attaching to --port and --pid")
    ap.add_argument("--storage", choices=["memory", "file"], default="memory",
                    help="with --vantrel: the daemon's storage settings, or file storage")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--filters", type=int, default=100_000)
    ap.add_argument("--limit", type=float, default=32.0, help="MiB above the idle figure allowed after a round")
    ap.add_argument("--settle", type=float, default=10.0, help="seconds a round's memory is given to come back")
    ap.add_argument("--full-wait", action="store_true",
                    help="read the memory SETTLE s after each round instead of as soon as it is within the limit")
    args = ap.parse_args()
    if not args.vantrel and (args.port is None or args.pid is None):
        ap.error("--port and --pid, or --vantrel, are needed")
    if not args.vantrel:
        sys.exit(run_rounds(args, args.port, args.pid))
    workdir = tempfile.mkdtemp(prefix="vantrel_churn_")
    proc = None
    try:
        proc, port = started_broker(os.path.abspath(args.vantrel), workdir, args.storage)
        status = run_rounds(args, port, proc.pid)
    finally:
        if proc:
            stop(proc)
        shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(status)


def run_rounds(args, port, pid):
    """The rounds against the broker on `port`, whose process is `pid`; the exit status."""
    idle = rss_kb(pid)
    allowed = idle + int(args.limit * 1024)
    print(f"RSS idle {idle / 1024:.1f} MiB; allowed after a round {allowed / 1024:.1f} MiB")
    failures = 0
    for r in range(1, args.rounds + 1):
        started = time.monotonic()
        one_round(port, args.filters)
        left = time.monotonic()
        peak = rss_kb(pid)
        while True:
            time.sleep(0.5)
            after = rss_kb(pid)
            waited = time.monotonic() - left
            if waited >= args.settle or (after <= allowed and not args.full_wait):
                break
        ok = after <= allowed
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} round {r}: {args.filters} subscriptions in {left - started:.1f} s, "
              f"RSS {peak / 1024:.1f} MiB as the client left, {after / 1024:.1f} MiB {waited:.1f} s later")
    print(f"subscription churn: {args.rounds - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    main()
