#!/usr/bin/python3
"""Runs the same load scenarios against vantrel and against mosquitto, one broker
at a time on a free loopback port, and prints one table with both and their ratio.

Each scenario gets a freshly started broker, so that memory readings and CPU time
belong to that scenario alone. The load generator (bench/loadgen) does the
measuring; this script only starts brokers, runs it and lays out what it printed.

  bench/run_bench.py --loadgen build/bench/bench/vantrel_loadgen --vantrel build/bench/src/vantrel
"""
import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from loopback import free_port, wait_port  # noqa: E402

SCENARIOS = ["fanin-q0", "fanin-q1", "fanout-q0", "pairs-q0", "pairs-q1", "pairs-q2",
             "latency-q1", "pairs-q1-x5", "connections", "retained",
             "bridge-out-q0", "bridge-out-q1", "bridge-in-q0", "bridge-in-q1", "bridge-local-q1"]

# Bridged runs: the measured broker ("local") has one bridge to a second
# broker ("remote", always mosquitto, so that both bridges meet the same
# peer). scenario: (load generator scenario, mapping direction, QoS).
#   out:   publishers on the local broker, subscribers on the remote one
#   in:    publishers on the remote broker, subscribers on the local one
#   local: both on the local broker, on topics no mapping takes
BRIDGED = {
    "bridge-out-q0": ("pairs-q0", "out", 0),
    "bridge-out-q1": ("pairs-q1", "out", 1),
    "bridge-in-q0": ("pairs-q0", "in", 0),
    "bridge-in-q1": ("pairs-q1", "in", 1),
    "bridge-local-q1": ("pairs-q1", "local", 1),
}

# (scenario, metric, label, better): better is "high", "low" or "" (no ratio).
THROUGHPUT = [
    ("fanin-q0", "fan-in 16→1 QoS 0: delivered msg/s", False),
    ("fanin-q1", "fan-in 16→1 QoS 1: delivered msg/s", True),
    ("fanout-q0", "fan-out 1→64 QoS 0: delivered msg/s", False),
    ("pairs-q0", "64 pairs QoS 0: delivered msg/s", False),
    ("pairs-q1", "64 pairs QoS 1: delivered msg/s", True),
    ("pairs-q2", "64 pairs QoS 2: delivered msg/s", True),
    ("bridge-out-q0", "bridge out, 64 pairs QoS 0: delivered msg/s", False),
    ("bridge-out-q1", "bridge out, 64 pairs QoS 1: delivered msg/s", True),
    ("bridge-in-q0", "bridge in, 64 pairs QoS 0: delivered msg/s", False),
    ("bridge-in-q1", "bridge in, 64 pairs QoS 1: delivered msg/s", True),
    ("bridge-local-q1", "64 local pairs QoS 1, a bridge configured: msg/s", True),
]
# What every traffic scenario reports beside its own figures: the broker's CPU
# per delivered message and its memory at the start, at its peak and 5 s after
# the last client has gone.
COST = [
    ("broker_cpu_pct", "  broker CPU %", ""),
    ("broker_cpu_us_per_msg", "  broker CPU per delivered msg, µs", "low"),
    ("rss_start_kb", "  broker RSS at the start, KiB", ""),
    ("rss_peak_kb", "  broker peak RSS, KiB", "low"),
    ("rss_end_kb", "  broker RSS 5 s after the clients left, KiB", "low"),
]
ROWS = []
for _scenario, _label, _tracked in THROUGHPUT:
    ROWS.append((_scenario, "delivered_per_s", _label, "high"))
    if _tracked:
        ROWS.append((_scenario, "lost", "  acknowledged but never delivered", "low"))
    ROWS += [(_scenario, metric, label, better) for metric, label, better in COST]
ROWS += [
    ("latency-q1", "p50_us", "latency QoS 1 @ 5 000 msg/s: p50 µs", "low"),
    ("latency-q1", "p99_us", "  p99 µs", "low"),
    ("latency-q1", "max_us", "  max µs", "low"),
    ("latency-q1", "lost", "  acknowledged but never delivered", "low"),
] + [("latency-q1", metric, label, better) for metric, label, better in COST] + [
    ("pairs-q1-x5", "delivered_per_s_run1", "64 pairs QoS 1, 5 runs on one broker: run 1 msg/s", "high"),
    ("pairs-q1-x5", "delivered_per_s_run5", "  run 5 msg/s", "high"),
    ("pairs-q1-x5", "lost", "  acknowledged but never delivered", "low"),
    ("pairs-q1-x5", "rss_start_kb", "  broker RSS at the start, KiB", ""),
    ("pairs-q1-x5", "rss_peak_kb", "  broker peak RSS, KiB", "low"),
    ("pairs-q1-x5", "rss_end_kb_each_run", "  RSS 5 s after each run, KiB", ""),
    ("pairs-q1-x5", "rss_growth_kb", "  growth from run 1 to run 5, KiB", ""),
    ("connections", "connect_s", "idle connections: time to connect all, s", "low"),
    ("connections", "rss_per_conn_b", "  broker RSS per connection, bytes", "low"),
    ("connections", "rss_after_close_kb", "  broker RSS after they left, KiB", "low"),
    ("retained", "receive_all_s", "retained: \"#\" subscriber gets them all, s", "low"),
]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# The bridge of a bridged run: (topic filter, direction) of its one mapping.
def bridge_mapping(scenario):
    _, direction, qos = BRIDGED[scenario]
    if direction == "local":
        return "bridged/#", "out", qos  # the generator's topics begin with "bench/"
    return "bench/#", direction, qos


def mosquitto_command(port, workdir, connections, bridge=None):
    conf = os.path.join(workdir, "mosquitto.conf")
    with open(conf, "w") as f:
        # Defaults otherwise: queue limits and in-flight windows as users get them.
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                f"log_type error\nmax_connections -1\n")
        if bridge:
            remote, (pattern, direction, qos) = bridge
            f.write(f"connection b1\naddress 127.0.0.1:{remote}\ntopic {pattern} {direction} {qos}\n")
    return [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf]


def vantrel_command(binary, port, workdir, connections, bridge=None):
    conf = os.path.join(workdir, "engine.json")
    config = {
        "bind_addresses": [f"127.0.0.1:{port}"],
        "max_clients": connections + 1000,
        # In memory, as mosquitto runs here; without any storage a subscriber's
        # full queue would have nowhere to put QoS 1 and 2 messages.
        "storage_config": {"backend": "Memory", "enable_persistence": True,
                           "base_dir": os.path.join(workdir, "storage")},
    }
    if bridge:
        remote, (pattern, direction, qos) = bridge
        config["bridges"] = [{
            "name": "b1", "remote_address": f"127.0.0.1:{remote}", "client_id": "b1",
            "topics": [{"pattern": pattern, "direction": direction,
                        "qos": ["AtMostOnce", "AtLeastOnce", "ExactlyOnce"][qos]}],
        }]
    with open(conf, "w") as f:
        json.dump(config, f)
    return [binary, "--headless", "-c", conf]


def start_broker(broker, args, connections, workdir, bridge=None):
    """Starts a broker on a free port: (process, port, log) or an error text."""
    os.makedirs(workdir, exist_ok=True)
    port = free_port()
    if broker == "mosquitto":
        cmd = mosquitto_command(port, workdir, connections, bridge)
    else:
        cmd = vantrel_command(args.vantrel, port, workdir, connections, bridge)
    log = open(os.path.join(workdir, "broker.log"), "w")
    try:
        proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=raise_fd_limit)
    except OSError as e:
        log.close()
        return f"{broker} did not start: {e}"
    if not wait_port(port, proc):
        log.flush()
        with open(os.path.join(workdir, "broker.log")) as f:
            tail = f.read()[-400:]
        stop_broker(proc, log)
        return f"{broker} did not start: {tail.strip()}"
    return proc, port, log


def stop_broker(proc, log):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    log.close()


def bridge_ready(pub_port, sub_port, topic, within=30.0):
    """True once a QoS 1 message published on one broker reaches a subscriber
    on the other: the bridge is connected and its subscription made."""
    import paho.mqtt.client as mqtt
    got = []
    sub = mqtt.Client(client_id="bench-probe-sub")
    sub.on_message = lambda c, u, m: got.append(m)
    pub = mqtt.Client(client_id="bench-probe-pub")
    try:
        sub.connect("127.0.0.1", sub_port)
        sub.subscribe(topic, 1)
        sub.loop_start()
        pub.connect("127.0.0.1", pub_port)
        pub.loop_start()
        deadline = time.monotonic() + within
        while not got and time.monotonic() < deadline:
            pub.publish(topic, b"probe", qos=1)
            time.sleep(0.2)
        return bool(got)
    except OSError:
        return False
    finally:
        for c in (pub, sub):
            c.loop_stop()
            c.disconnect()


def run_one(broker, scenario, args, connections):
    workdir = tempfile.mkdtemp(prefix=f"vantrel_bench_{broker}_")
    started = []
    try:
        if scenario in BRIDGED:
            # The remote first, then the measured broker with its bridge to it.
            gen_scenario, direction, _ = BRIDGED[scenario]
            remote = start_broker("mosquitto", args, connections, os.path.join(workdir, "remote"))
            if isinstance(remote, str):
                return {"error": "remote " + remote}
            started.append(remote)
            local = start_broker(broker, args, connections, os.path.join(workdir, "local"),
                                 (remote[1], bridge_mapping(scenario)))
            if isinstance(local, str):
                return {"error": local}
            started.append(local)
            proc, port, sub_port = local[0], local[1], remote[1]
            if direction == "in":
                port, sub_port = remote[1], local[1]
            probe = "bridged/probe" if direction == "local" else "bench/probe"
            if not bridge_ready(port, sub_port, probe):
                return {"error": f"{broker}: the bridge passed no message within 30 s"}
            ports = ["--port", str(port)] + (["--sub-port", str(sub_port)] if direction != "local" else [])
        else:
            gen_scenario = scenario
            local = start_broker(broker, args, connections, workdir)
            if isinstance(local, str):
                return {"error": local}
            started.append(local)
            proc = local[0]
            ports = ["--port", str(local[1])]
        gen = [args.loadgen] + ports + ["--pid", str(proc.pid), "--threads", str(args.threads),
               "--mqtt", str(args.mqtt),
               "--seconds", str(args.seconds), "--connections", str(connections),
               "--retained", str(args.retained), "--scenario", gen_scenario]
        out = subprocess.run(gen, capture_output=True, text=True, timeout=600, preexec_fn=raise_fd_limit)
        for line in out.stdout.splitlines():
            if line.startswith("result "):
                r = dict(kv.split("=", 1) for kv in line.split()[1:])
                if r.get("connected", r.get("connections")) != r.get("connections"):
                    # Refused connections end at once: timing them as connects
                    # would flatter the broker that refuses.
                    return {"error": f"{broker}: only {r.get('connected')} of {r.get('connections')} connected"}
                return r
        return {"error": f"load generator printed no result: {out.stderr.strip()[-400:]}"}
    finally:
        for proc, _, log in reversed(started):
            stop_broker(proc, log)
        shutil.rmtree(workdir, ignore_errors=True)


def number(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def ratio(v, m, better):
    a, b = number(v), number(m)
    if not better or a is None or b is None:
        return ""
    if better == "high":
        return f"{a / b:.2f}" if b > 0 else ""
    if a == 0 and b == 0:
        return "="
    return f"{b / a:.2f}" if a > 0 else "∞"


def show(v):
    x = number(v)
    if x is None:
        return v if v is not None else "—"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    return v


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loadgen", required=True)
    ap.add_argument("--vantrel", required=True)
    ap.add_argument("--brokers", default="vantrel,mosquitto")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--threads", type=int, default=4)
    # 5.0 by default: its CONNACK tells the generator the broker's Receive Maximum.
    ap.add_argument("--mqtt", type=int, default=5, choices=[4, 5])
    ap.add_argument("--connections", type=int, default=20000)
    ap.add_argument("--retained", type=int, default=100000)
    ap.add_argument("--out", help="also write the table to this file")
    args = ap.parse_args()
    args.vantrel = os.path.abspath(args.vantrel)  # brokers run in their own work folders
    args.loadgen = os.path.abspath(args.loadgen)

    # Generator and broker each hold one descriptor per connection; both are bound
    # by this hard limit, which an unprivileged process cannot raise.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    connections = args.connections
    if hard != resource.RLIM_INFINITY and hard - 100 < connections:
        connections = hard - 100
        print(f"note: descriptor limit {hard}: {connections} connections instead of {args.connections}",
              file=sys.stderr)

    brokers = [b for b in args.brokers.split(",") if b]
    scenarios = [s for s in args.scenarios.split(",") if s]
    started = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    load_before = load_average()
    results = {b: {} for b in brokers}
    for scenario in scenarios:
        for broker in brokers:
            print(f"… {broker}: {scenario}", file=sys.stderr, flush=True)
            r = run_one(broker, scenario, args, connections)
            if "error" in r:
                print(f"   {r['error']}", file=sys.stderr)
            results[broker][scenario] = r
    load_after = load_average()

    lines = []
    head = f"{'scenario':<46} {'vantrel':>12} {'mosquitto':>12} {'ratio':>7}"
    lines.append(f"{started}; {os.cpu_count()} cores; load average before {load_before}, after {load_after}")
    lines.append(f"{args.seconds:g} s measured per throughput run, 64-byte payloads, MQTT {'5.0' if args.mqtt == 5 else '3.1.1'}, "
                 f"{connections} idle connections, {args.retained} retained topics")
    lines.append("ratio > 1: vantrel better (throughput vantrel/mosquitto; times, sizes, losses mosquitto/vantrel)")
    lines.append(head)
    lines.append("-" * len(head))
    for scenario, metric, label, better in ROWS:
        if scenario not in scenarios:
            continue
        v = results.get("vantrel", {}).get(scenario, {})
        m = results.get("mosquitto", {}).get(scenario, {})
        vv = v.get(metric, "error" if "error" in v else None)
        mv = m.get(metric, "error" if "error" in m else None)
        lines.append(f"{label:<46} {show(vv):>12} {show(mv):>12} {ratio(vv, mv, better):>7}")
    table = "\n".join(lines)
    print(table)
    if args.out:
        with open(args.out, "w") as f:
            f.write(table + "\n")
            for broker in brokers:
                for scenario in scenarios:
                    r = results[broker].get(scenario, {})
                    f.write(f"{broker} {scenario} " + " ".join(f"{k}={v}" for k, v in sorted(r.items())) + "\n")


if __name__ == "__main__":
    main()
