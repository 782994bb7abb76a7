#!/usr/bin/python3
"""Runs every real client available here against one broker: the mosquitto
command-line clients, Paho for Python (TCP, WebSocket, TLS) and MQTT.js over
WebSocket when node and its install are there. The broker is started on free
loopback ports with plain TCP, WebSocket and TLS listeners and file storage, and
restarted once in the middle of a persistent-session check, so that QoS 1 messages
acknowledged for an offline subscriber must survive the restart, and those published
after it must reach the subscriber too.

  interop/run_interop.py --broker vantrel --vantrel build/dev/src/vantrel
  interop/run_interop.py --broker mosquitto

--restart-signal KILL (the default for vantrel) stops the broker with SIGKILL: what
was acknowledged must already be on disk. mosquitto saves its state only at a
clean stop or every autosave interval, so it is restarted with SIGTERM.

With vantrel, misbehaving clients are tried too (interop/robustness_check.py), and,
unless --no-memory-check, subscriptions made and dropped by the hundred thousand
must leave the memory of a broker with the daemon's storage settings, and of one
with file storage, where it was (interop/subscription_churn_check.py).

Exit status 0 when every check passed, 1 otherwise.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from loopback import free_port, stop, wait_port  # noqa: E402


def make_certificate(workdir):
    cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    # mosquitto started as root reads its files as its own user.
    os.chmod(key, 0o644)
    os.chmod(workdir, 0o755)
    return cert, key


class Broker:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.ports = {"tcp": free_port(), "ws": free_port(), "tls": free_port()}
        self.cert, self.key = make_certificate(workdir)
        self.proc = None
        self.log = open(os.path.join(workdir, "broker.log"), "a")
        storage = os.path.join(workdir, "storage")
        os.makedirs(storage, exist_ok=True)
        os.chmod(storage, 0o777)
        if args.broker == "mosquitto":
            conf = os.path.join(workdir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write("per_listener_settings false\nallow_anonymous true\n"
                        f"persistence true\npersistence_location {storage}/\nautosave_interval 1\n"
                        f"listener {self.ports['tcp']} 127.0.0.1\n"
                        f"listener {self.ports['ws']} 127.0.0.1\nprotocol websockets\n"
                        f"listener {self.ports['tls']} 127.0.0.1\ncertfile {self.cert}\nkeyfile {self.key}\n")
            self.cmd = [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf]
        else:
            conf = os.path.join(workdir, "engine.json")
            with open(conf, "w") as f:
                json.dump({
                    "bind_addresses": [f"127.0.0.1:{self.ports['tcp']}"],
                    "websocket_config": {"bind_addresses": [f"127.0.0.1:{self.ports['ws']}"], "path": "/mqtt",
                                         "subprotocol": "mqtt", "use_tls": False},
                    "tls_config": {"cert_file": self.cert, "key_file": self.key, "ca_file": None,
                                   "require_client_cert": False,
                                   "bind_addresses": [f"127.0.0.1:{self.ports['tls']}"]},
                    "storage_config": {"backend": "File", "base_dir": storage, "enable_persistence": True},
                }, f)
            self.cmd = [args.vantrel, "--headless", "-c", conf]

    def start(self):
        self.proc = subprocess.Popen(self.cmd, cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        for port in self.ports.values():
            if not wait_port(port, self.proc):
                raise RuntimeError(f"{self.args.broker} is not listening on {port}: see {self.log.name}")

    def stop(self, sig=signal.SIGTERM):
        if self.proc is None:
            return
        stop(self.proc, within=15, sig=sig)
        self.proc = None


def run(label, cmd, results):
    started = time.monotonic()
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    took = time.monotonic() - started
    ok = out.returncode == 0
    print(f"{'ok  ' if ok else 'FAIL'} {label} ({took:.1f} s)")
    if not ok:
        print("     " + (out.stdout + out.stderr).strip().replace("\n", "\n     "))
    results.append(ok)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--broker", choices=["vantrel", "mosquitto"], required=True)
    ap.add_argument("--vantrel", help="the vantrel program")
    ap.add_argument("--restart-signal", choices=["TERM", "KILL"])
    ap.add_argument("--no-memory-check", action="store_true",
                    help="leave out the resident-memory part of the robustness check (sanitized builds)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (logs, storage)")
    args = ap.parse_args()
    if args.broker == "vantrel" and not args.vantrel:
        ap.error("--vantrel is needed")
    if args.vantrel:
        args.vantrel = os.path.abspath(args.vantrel)  # the broker runs in its work folder
    restart = getattr(signal, "SIG" + (args.restart_signal or ("KILL" if args.broker == "vantrel" else "TERM")))

    workdir = tempfile.mkdtemp(prefix=f"vantrel_interop_{args.broker}_")
    broker = Broker(args, workdir)
    results = []
    clients = os.path.join(HERE, "mosquitto_clients.sh")
    paho = os.path.join(HERE, "paho_check.py")
    host = "127.0.0.1"
    try:
        broker.start()
        tcp, ws, tls = (str(broker.ports[k]) for k in ("tcp", "ws", "tls"))
        run("mosquitto_pub/sub: QoS 0/1/2, retained, will, session (3.1.1 and 5.0)",
            ["bash", clients, host, tcp], results)
        run("paho: TCP", ["/usr/bin/python3", paho, "--port", tcp], results)
        run("paho: WebSocket", ["/usr/bin/python3", paho, "--port", ws, "--transport", "websockets"], results)
        run("paho: TLS", ["/usr/bin/python3", paho, "--port", tls, "--transport", "tls", "--cafile", broker.cert],
            results)
        node = shutil.which("node")
        mqttjs = os.path.join(HERE, "mqttjs")
        if node and os.path.isdir(os.path.join(mqttjs, "node_modules", "mqtt")):
            run("MQTT.js: WebSocket", [node, os.path.join(mqttjs, "check.mjs"), f"ws://{host}:{ws}/mqtt"], results)
        elif os.environ.get("CI") == "true":
            # CI installs node and MQTT.js (scripts/install-deps.sh): a skip there hides a check.
            print("FAIL MQTT.js: node or its install (scripts/install-deps.sh) is not there")
            results.append(False)
        else:
            print("skip MQTT.js: node or its install (scripts/install-deps.sh) is not there")

        # mosquitto leaves a connection that never completes its CONNECT open for
        # good, so this one is for vantrel alone.
        if args.broker == "vantrel":
            run("robustness: misbehaving clients, 2 000 connections come and go",
                ["/usr/bin/python3", os.path.join(HERE, "robustness_check.py"), "--port", tcp]
                + ([] if args.no_memory_check else ["--pid", str(broker.proc.pid)]), results)
            # What subscriptions took must be given back once they are gone
            # (resident memory means something only with the system's
            # allocator). On a broker of its own with the daemon's storage, and
            # on one with file storage, which also writes the session out.
            if not args.no_memory_check:
                for storage in ("memory", "file"):
                    run(f"memory: six rounds of 100 000 subscriptions made and dropped ({storage} storage)",
                        ["/usr/bin/python3", os.path.join(HERE, "subscription_churn_check.py"), "--vantrel",
                         args.vantrel, "--storage", storage], results)

        # Messages acknowledged for a persistent subscriber that is away outlive a restart
        # that comes at once, and its subscription takes messages after the restart
        # before it is back.
        sid = f"restart-{os.getpid()}"
        run("session: persistent subscriber goes away", ["bash", clients, host, tcp, "session-open", sid], results)
        run("session: QoS 1 messages for it are acknowledged", ["bash", clients, host, tcp, "session-feed", sid],
            results)
        broker.stop(restart)
        broker.start()
        run("session: more QoS 1 messages for it after the restart",
            ["bash", clients, host, tcp, "session-feed", sid, "51"], results)
        run(f"session: after a restart (SIG{restart.name[3:]}) it gets them all",
            ["bash", clients, host, tcp, "session-check", sid, "100"], results)
    except Exception as e:
        print(f"FAIL {type(e).__name__}: {e}")
        results.append(False)
    finally:
        broker.stop()
        if not all(results):
            with open(broker.log.name) as f:
                print("broker log (end):\n" + f.read()[-2000:])
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    passed = sum(1 for r in results if r)
    print(f"{passed} passed, {len(results) - passed} failed")
    sys.exit(0 if results and all(results) else 1)


if __name__ == "__main__":
    main()
