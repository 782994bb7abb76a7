#pragma once
// Byte-level reading and writing of the MQTT data representations (two-byte
// and four-byte integers, Variable Byte Integers, UTF-8 strings, binary data).
// Internal to the codec.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/shared_bytes.hpp"
#include "codec/utf8.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::codec::wire {

inline constexpr std::uint32_t kMaxVarint = 268'435'455;

inline MqttError truncated() { return MqttError::malformed("Unexpected end of packet"); }
inline MqttError varint_overflow() { return MqttError::malformed("Variable integer overflow"); }

std::string hex_byte(std::uint8_t b);  // "0x1F"

// Number of bytes of the Variable Byte Integer encoding of v (v <= kMaxVarint).
constexpr std::size_t varint_size(std::uint32_t v) {
    return v < 128 ? 1 : v < 16'384 ? 2 : v < 2'097'152 ? 3 : 4;
}

// Reads from a SharedBytes run; texts and binaries come back as slices of it.
class Reader {
public:
    explicit Reader(const SharedBytes& src) : src_(src) {}

    std::size_t remaining() const { return src_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ == src_.size(); }

    Result<std::uint8_t> u8() {
        if (remaining() < 1) return fail(truncated());
        return src_[pos_++];
    }
    Result<std::uint16_t> u16() {
        if (remaining() < 2) return fail(truncated());
        std::uint16_t v = static_cast<std::uint16_t>((src_[pos_] << 8) | src_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    Result<std::uint32_t> u32() {
        if (remaining() < 4) return fail(truncated());
        std::uint32_t v = (std::uint32_t{src_[pos_]} << 24) | (std::uint32_t{src_[pos_ + 1]} << 16) |
                          (std::uint32_t{src_[pos_ + 2]} << 8) | std::uint32_t{src_[pos_ + 3]};
        pos_ += 4;
        return v;
    }
    // At most four bytes [MQTT-1.5.5-1].
    Result<std::uint32_t> varint() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (remaining() < 1) return fail(truncated());
            const std::uint8_t b = src_[pos_++];
            value |= std::uint32_t{b & 0x7Fu} << (7 * i);
            if ((b & 0x80) == 0) return value;
        }
        return fail(varint_overflow());
    }
    // Two-byte length, then that many bytes.
    Result<SharedBytes> binary() {
        auto len = u16();
        if (!len) return fail(len.error());
        return take(*len);
    }
    // Two-byte length, then well-formed UTF-8 without U+0000 [MQTT-1.5.4-1, -2].
    Result<SharedString> utf8() {
        auto bytes = binary();
        if (!bytes) return fail(bytes.error());
        if (auto ok = check_mqtt_utf8(bytes->view()); !ok) return fail(ok.error());
        return SharedString::from_bytes(std::move(*bytes));
    }
    Result<std::string> utf8_string() {
        auto s = utf8();
        if (!s) return fail(s.error());
        return s->str();
    }
    Result<SharedBytes> take(std::size_t n) {
        if (remaining() < n) return fail(truncated());
        SharedBytes out = src_.slice(pos_, n);
        pos_ += n;
        return out;
    }
    SharedBytes rest() {
        SharedBytes out = src_.slice(pos_, remaining());
        pos_ = src_.size();
        return out;
    }

private:
    const SharedBytes& src_;
    std::size_t pos_ = 0;
};

// Writes into memory sized beforehand by the encoder's size pass.
class Writer {
public:
    explicit Writer(std::uint8_t* out) : p_(out) {}
    void u8(std::uint8_t b) { *p_++ = b; }
    void u16(std::uint16_t v) {
        *p_++ = static_cast<std::uint8_t>(v >> 8);
        *p_++ = static_cast<std::uint8_t>(v);
    }
    void u32(std::uint32_t v) {
        *p_++ = static_cast<std::uint8_t>(v >> 24);
        *p_++ = static_cast<std::uint8_t>(v >> 16);
        *p_++ = static_cast<std::uint8_t>(v >> 8);
        *p_++ = static_cast<std::uint8_t>(v);
    }
    void varint(std::uint32_t v) {
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            if (v) b |= 0x80;
            *p_++ = b;
        } while (v);
    }
    void raw(const void* data, std::size_t n) {
        if (n) std::memcpy(p_, data, n);
        p_ += n;
    }
    void binary(std::string_view s) {
        u16(static_cast<std::uint16_t>(s.size()));
        raw(s.data(), s.size());
    }
    std::uint8_t* position() const { return p_; }

private:
    std::uint8_t* p_;
};

}  // namespace quenlo::codec::wire
