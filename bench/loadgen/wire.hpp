#pragma once
// The client side of MQTT 3.1.1 and 5.0 that the load generator speaks: just the
// packets a publisher or a subscriber sends, appended to an output buffer, and a
// splitter that finds whole packets in an input buffer. No allocation per packet:
// encoders append to the connection's buffer, the splitter hands out views.
//
//   std::vector<std::uint8_t> out;
//   wire::append_publish(out, 5, "bench/1", payload, /*qos=*/1, /*id=*/7, /*retain=*/false);
//   wire::Frame f;
//   std::size_t used = wire::next_frame(in, f);   // 0 = incomplete, SIZE_MAX = broken
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::bench::wire {

enum Kind : std::uint8_t {
    kConnect = 1,
    kConnack = 2,
    kPublish = 3,
    kPuback = 4,
    kPubrec = 5,
    kPubrel = 6,
    kPubcomp = 7,
    kSubscribe = 8,
    kSuback = 9,
    kPingreq = 12,
    kPingresp = 13,
    kDisconnect = 14,
};

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_varint(std::vector<std::uint8_t>& out, std::size_t v) {
    do {
        std::uint8_t b = v % 128;
        v /= 128;
        if (v > 0) b |= 0x80;
        out.push_back(b);
    } while (v > 0);
}

inline std::size_t varint_size(std::size_t v) {
    std::size_t n = 1;
    while (v >= 128) {
        v /= 128;
        ++n;
    }
    return n;
}

inline void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
    put_u16(out, static_cast<std::uint16_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

inline void append_connect(std::vector<std::uint8_t>& out, int version, std::string_view client_id, bool clean,
                           std::uint16_t keep_alive) {
    const std::size_t props = version == 5 ? 1 : 0;
    const std::size_t body = 10 + props + 2 + client_id.size();
    out.push_back(kConnect << 4);
    put_varint(out, body);
    put_str(out, "MQTT");
    out.push_back(static_cast<std::uint8_t>(version));
    out.push_back(clean ? 0x02 : 0x00);
    put_u16(out, keep_alive);
    if (version == 5) out.push_back(0);  // no properties
    put_str(out, client_id);
}

inline void append_subscribe(std::vector<std::uint8_t>& out, int version, std::uint16_t id, std::string_view filter,
                             int qos) {
    const std::size_t props = version == 5 ? 1 : 0;
    const std::size_t body = 2 + props + 2 + filter.size() + 1;
    out.push_back((kSubscribe << 4) | 0x02);
    put_varint(out, body);
    put_u16(out, id);
    if (version == 5) out.push_back(0);
    put_str(out, filter);
    out.push_back(static_cast<std::uint8_t>(qos));
}

inline void append_publish(std::vector<std::uint8_t>& out, int version, std::string_view topic,
                           std::span<const std::uint8_t> payload, int qos, std::uint16_t id, bool retain) {
    const std::size_t props = version == 5 ? 1 : 0;
    const std::size_t body = 2 + topic.size() + (qos > 0 ? 2 : 0) + props + payload.size();
    out.push_back(static_cast<std::uint8_t>((kPublish << 4) | (qos << 1) | (retain ? 1 : 0)));
    put_varint(out, body);
    put_str(out, topic);
    if (qos > 0) put_u16(out, id);
    if (version == 5) out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
}

// PUBACK, PUBREC, PUBREL and PUBCOMP with reason "success": the short form both
// protocol versions accept.
inline void append_ack(std::vector<std::uint8_t>& out, Kind kind, std::uint16_t id) {
    out.push_back(static_cast<std::uint8_t>((kind << 4) | (kind == kPubrel ? 0x02 : 0)));
    out.push_back(2);
    put_u16(out, id);
}

inline void append_disconnect(std::vector<std::uint8_t>& out) {
    out.push_back(kDisconnect << 4);
    out.push_back(0);
}

// One whole packet found in the input: its first byte and its body.
struct Frame {
    std::uint8_t header = 0;
    const std::uint8_t* body = nullptr;
    std::size_t size = 0;

    Kind kind() const { return static_cast<Kind>(header >> 4); }
};

inline constexpr std::size_t kBroken = static_cast<std::size_t>(-1);

// The bytes the next packet takes, 0 while it is incomplete, kBroken for a
// length no broker sends.
inline std::size_t next_frame(std::span<const std::uint8_t> in, Frame& f) {
    if (in.size() < 2) return 0;
    std::size_t len = 0;
    std::size_t i = 1;
    for (int shift = 0;; shift += 7, ++i) {
        if (i >= in.size()) return 0;
        if (shift > 21) return kBroken;
        len |= static_cast<std::size_t>(in[i] & 0x7f) << shift;
        if ((in[i] & 0x80) == 0) break;
    }
    ++i;
    if (in.size() - i < len) return 0;
    f.header = in[0];
    f.body = in.data() + i;
    f.size = len;
    return i + len;
}

inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A received PUBLISH taken apart.
struct Publish {
    std::string_view topic;
    std::span<const std::uint8_t> payload;
    int qos = 0;
    bool retain = false;
    std::uint16_t id = 0;
};

inline bool parse_publish(const Frame& f, int version, Publish& p) {
    if (f.size < 2) return false;
    const std::size_t tlen = get_u16(f.body);
    std::size_t pos = 2 + tlen;
    if (pos > f.size) return false;
    p.topic = std::string_view(reinterpret_cast<const char*>(f.body + 2), tlen);
    p.qos = (f.header >> 1) & 3;
    p.retain = (f.header & 1) != 0;
    if (p.qos > 0) {
        if (pos + 2 > f.size) return false;
        p.id = get_u16(f.body + pos);
        pos += 2;
    }
    if (version == 5) {
        std::size_t plen = 0;
        int shift = 0;
        while (true) {
            if (pos >= f.size || shift > 21) return false;
            const std::uint8_t b = f.body[pos++];
            plen |= static_cast<std::size_t>(b & 0x7f) << shift;
            shift += 7;
            if ((b & 0x80) == 0) break;
        }
        if (pos + plen > f.size) return false;
        pos += plen;
    }
    p.payload = std::span<const std::uint8_t>(f.body + pos, f.size - pos);
    return true;
}

// The Receive Maximum a 5.0 CONNACK announces (65535 when it names none, and
// for 3.1.1, which has no such limit).
inline std::uint16_t connack_receive_maximum(const Frame& f, int version) {
    constexpr std::uint16_t kNone = 65535;
    if (version != 5 || f.size < 3) return kNone;
    std::size_t pos = 2, len = 0;
    for (int shift = 0;; shift += 7) {
        if (pos >= f.size || shift > 21) return kNone;
        const std::uint8_t b = f.body[pos++];
        len |= static_cast<std::size_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
    }
    const std::size_t end = std::min(f.size, pos + len);
    while (pos < end) {
        const std::uint8_t id = f.body[pos++];
        std::size_t skip = 0;
        switch (id) {
            case 0x21:
                return pos + 2 <= end ? get_u16(f.body + pos) : kNone;
            case 0x13: case 0x22: skip = 2; break;
            case 0x02: case 0x11: case 0x27: skip = 4; break;
            case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A: skip = 1; break;
            case 0x03: case 0x08: case 0x09: case 0x12: case 0x15: case 0x16: case 0x1A: case 0x1C: case 0x1F:
                if (pos + 2 > end) return kNone;
                skip = 2 + get_u16(f.body + pos);
                break;
            case 0x26:
                if (pos + 2 > end) return kNone;
                skip = 2 + get_u16(f.body + pos);
                if (pos + skip + 2 > end) return kNone;
                skip += 2 + get_u16(f.body + pos + skip);
                break;
            default:
                return kNone;
        }
        pos += skip;
    }
    return kNone;
}

}  // namespace vantrel::bench::wire
