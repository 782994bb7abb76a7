#include "broker/config/socket_address.hpp"

#include <cstddef>

namespace quenlo::broker::config {
namespace {

// A cursor over the text. Every `read_*` either consumes what it read and
// returns a value, or returns nothing and leaves the cursor where it was.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }

    bool read_char(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Digits of `radix`, at most `max_digits` (0: unbounded), value not above
    // `max_value`. Without `allow_zero_prefix` a number of two or more digits
    // may not begin with 0.
    std::optional<std::uint64_t> read_number(unsigned radix, std::size_t max_digits, bool allow_zero_prefix,
                                             std::uint64_t max_value) {
        const std::size_t start = pos_;
        std::uint64_t value = 0;
        std::size_t count = 0;
        while (pos_ < text_.size()) {
            const int digit = digit_value(text_[pos_], radix);
            if (digit < 0) break;
            value = value * radix + static_cast<unsigned>(digit);
            ++count;
            ++pos_;
            if ((max_digits != 0 && count > max_digits) || value > max_value) {
                pos_ = start;
                return std::nullopt;
            }
        }
        if (count == 0 || (!allow_zero_prefix && count > 1 && text_[start] == '0')) {
            pos_ = start;
            return std::nullopt;
        }
        return value;
    }

    std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
        const std::size_t start = pos_;
        std::array<std::uint8_t, 4> octets{};
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0 && !read_char('.')) {
                pos_ = start;
                return std::nullopt;
            }
            auto n = read_number(10, 3, false, 255);
            if (!n) {
                pos_ = start;
                return std::nullopt;
            }
            octets[i] = static_cast<std::uint8_t>(*n);
        }
        return octets;
    }

    std::optional<std::array<std::uint8_t, 16>> read_ipv6() {
        const std::size_t start = pos_;
        std::array<std::uint16_t, 8> head{};
        const Groups h = read_groups(head.data(), 8);
        if (h.count == 8) return to_bytes(head);
        // A dotted IPv4 tail may only end the address, never precede "::".
        if (h.ipv4_tail || !read_char(':') || !read_char(':')) {
            pos_ = start;
            return std::nullopt;
        }
        // "::" stands for at least one zero group, so at most 7 - head remain.
        std::array<std::uint16_t, 7> tail{};
        const Groups t = read_groups(tail.data(), 7 - h.count);
        for (std::size_t i = 0; i < t.count; ++i) head[8 - t.count + i] = tail[i];
        return to_bytes(head);
    }

    std::size_t pos() const { return pos_; }
    void reset(std::size_t pos) { pos_ = pos; }

private:
    struct Groups {
        std::size_t count;
        bool ipv4_tail;
    };

    static int digit_value(char c, unsigned radix) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
    }

    // Up to `limit` colon-separated groups; the last two may be a dotted IPv4
    // address instead.
    Groups read_groups(std::uint16_t* groups, std::size_t limit) {
        for (std::size_t i = 0; i < limit; ++i) {
            const std::size_t before = pos_;
            if (i + 1 < limit) {
                if (i == 0 || read_char(':')) {
                    if (auto v4 = read_ipv4()) {
                        groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
                        groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
                        return {i + 2, true};
                    }
                }
                pos_ = before;
            }
            if (i > 0 && !read_char(':')) return {i, false};
            auto g = read_number(16, 4, true, 0xFFFF);
            if (!g) {
                pos_ = before;
                return {i, false};
            }
            groups[i] = static_cast<std::uint16_t>(*g);
        }
        return {limit, false};
    }

    static std::array<std::uint8_t, 16> to_bytes(const std::array<std::uint16_t, 8>& groups) {
        std::array<std::uint8_t, 16> bytes{};
        for (std::size_t i = 0; i < 8; ++i) {
            bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
        }
        return bytes;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<SocketAddress> parse_v4(std::string_view text) {
    Reader r(text);
    auto ip = r.read_ipv4();
    if (!ip || !r.read_char(':')) return std::nullopt;
    auto port = r.read_number(10, 0, true, 0xFFFF);
    if (!port || !r.at_end()) return std::nullopt;
    return SocketAddress::v4(*ip, static_cast<std::uint16_t>(*port));
}

std::optional<SocketAddress> parse_v6(std::string_view text) {
    Reader r(text);
    if (!r.read_char('[')) return std::nullopt;
    auto ip = r.read_ipv6();
    if (!ip) return std::nullopt;
    std::uint32_t scope = 0;
    if (r.read_char('%')) {
        auto s = r.read_number(10, 0, true, 0xFFFF'FFFFull);
        if (!s) return std::nullopt;
        scope = static_cast<std::uint32_t>(*s);
    }
    if (!r.read_char(']') || !r.read_char(':')) return std::nullopt;
    auto port = r.read_number(10, 0, true, 0xFFFF);
    if (!port || !r.at_end()) return std::nullopt;
    return SocketAddress::v6(*ip, static_cast<std::uint16_t>(*port), scope);
}

void append_v4(std::string& out, const std::uint8_t* o) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) out.push_back('.');
        out += std::to_string(o[i]);
    }
}

void append_hex_groups(std::string& out, const std::uint16_t* groups, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(':');
        const std::uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (g >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out.push_back(kHex[nibble]);
                started = true;
            }
        }
    }
}

void append_v6(std::string& out, const std::array<std::uint8_t, 16>& b) {
    std::array<std::uint16_t, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

    const bool mapped_v4 = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
    if (mapped_v4) {
        out += "::ffff:";
        append_v4(out, b.data() + 12);
        return;
    }
    // Longest run of zero groups, the first one on a tie.
    std::size_t best_start = 0, best_len = 0, cur_start = 0, cur_len = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (g[i] == 0) {
            if (cur_len == 0) cur_start = i;
            if (++cur_len > best_len) {
                best_len = cur_len;
                best_start = cur_start;
            }
        } else {
            cur_len = 0;
        }
    }
    if (best_len > 1) {
        append_hex_groups(out, g.data(), best_start);
        out += "::";
        append_hex_groups(out, g.data() + best_start + best_len, 8 - best_start - best_len);
    } else {
        append_hex_groups(out, g.data(), 8);
    }
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    SocketAddress a;
    a.family = IpFamily::V4;
    for (std::size_t i = 0; i < 4; ++i) a.ip[i] = octets[i];
    a.port = port;
    return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port, std::uint32_t scope_id) {
    SocketAddress a;
    a.family = IpFamily::V6;
    a.ip = bytes;
    a.port = port;
    a.scope_id = scope_id;
    return a;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (auto v4 = parse_v4(text)) return v4;
    return parse_v6(text);
}

std::string format_ip(const SocketAddress& addr) {
    std::string out;
    if (addr.is_v4()) {
        append_v4(out, addr.ip.data());
    } else {
        append_v6(out, addr.ip);
        if (addr.scope_id != 0) {
            out.push_back('%');
            out += std::to_string(addr.scope_id);
        }
    }
    return out;
}

std::string format_socket_address(const SocketAddress& addr) {
    std::string out;
    if (addr.is_v4()) {
        out = format_ip(addr);
    } else {
        out = "[" + format_ip(addr) + "]";
    }
    out.push_back(':');
    out += std::to_string(addr.port);
    return out;
}

}  // namespace quenlo::broker::config
