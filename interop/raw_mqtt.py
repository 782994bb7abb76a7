"""MQTT 3.1.1 spoken over a bare socket, for the checks and benchmarks that
make many subscriptions faster than a client library would: one filter per
SUBSCRIBE packet, a window of them in flight before their SUBACKs are read."""
import socket
import struct

WINDOW = 500  # SUBSCRIBE packets in flight before their SUBACKs are read


def remaining_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def text(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def read_exactly(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return bytes(buf)


def connect(port, client_id, clean, timeout=None):
    """A connection to 127.0.0.1:port past its CONNACK (keep-alive 600 s)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    body = text("MQTT") + bytes([4, 0x02 if clean else 0x00]) + struct.pack("!H", 600) + text(client_id)
    s.sendall(bytes([0x10]) + remaining_length(len(body)) + body)
    read_exactly(s, 4)
    return s


def subscribe_packet(i, filter_text):
    """SUBSCRIBE of one filter at QoS 1, packet identifier from i."""
    body = struct.pack("!H", i % 65535 + 1) + text(filter_text) + bytes([1])
    return bytes([0x82]) + remaining_length(len(body)) + body
