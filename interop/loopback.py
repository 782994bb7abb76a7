"""Loopback helpers shared by the interoperability and benchmark runners."""
import fcntl
import os
import random
import signal
import socket
import subprocess
import tempfile
import time

# The lock files of the ports this process reserved: closing one would end its reservation.
_held = []


def _port_span():
    """The ports to draw from: outside the kernel's ephemeral range, above it when
    that leaves at least 1000 ports, else below it from 10000 on."""
    first, last = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            a, b = (int(x) for x in f.read().split())
        if a <= b <= 65535:
            first, last = a, b
    except (OSError, ValueError):
        pass
    if last < 65535 and 65535 - last >= 1000:
        return last + 1, 65535
    if first > 10000 and first - 10000 >= 1000:
        return 10000, first - 1
    return 10000, 65535


def _bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    """A loopback port free now and kept from other test processes while this one runs.

    The kernel's own pick (port 0) comes from the ephemeral range, where any
    connect() on the machine, or another process asking for port 0, may take the
    port before the broker binds it or while it restarts. So the port comes from
    outside that range and is locked in the directory the C++ integration tests
    lock theirs in (src/testing/free_port.hpp), one file per port.
    """
    first, last = _port_span()
    lock_dir = os.path.join(tempfile.gettempdir(), f"vantrel_test_ports-{os.geteuid()}")
    os.makedirs(lock_dir, exist_ok=True)
    count = last - first + 1
    start = random.randrange(count)
    for i in range(count):
        port = first + (start + i) % count
        fd = os.open(os.path.join(lock_dir, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        _held.append(fd)  # kept even when the port is taken: no later pick tries it again
        if _bindable(port):
            return port
    raise RuntimeError(f"no free loopback port left in {first}..{last}")


def wait_port(port, proc, within=20.0):
    """True once something accepts on 127.0.0.1:port; False if proc ends or time runs out."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc, within=20.0, sig=signal.SIGTERM):
    """Ends proc with sig (SIGTERM), or with SIGKILL when it has not ended within the time."""
    proc.send_signal(sig)
    try:
        proc.wait(timeout=within)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def rss_kb(pid):
    """The resident memory of process pid, in KiB (0 when it cannot be read)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
