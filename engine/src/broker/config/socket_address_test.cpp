#include "broker/config/socket_address.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::config {
namespace {

std::array<std::uint8_t, 16> v6_groups(std::array<std::uint16_t, 8> g) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
        b[2 * i + 1] = static_cast<std::uint8_t>(g[i]);
    }
    return b;
}

TEST(SocketAddressText, ReadsAndWritesStandardForm) {
    struct Case {
        const char* text;
        SocketAddress expected;
        const char* written;  // the standard text
    };
    const Case cases[] = {
        {"0.0.0.0:1883", SocketAddress::v4({0, 0, 0, 0}, 1883), "0.0.0.0:1883"},
        {"127.0.0.1:0", SocketAddress::v4({127, 0, 0, 1}, 0), "127.0.0.1:0"},
        {"255.255.255.255:65535", SocketAddress::v4({255, 255, 255, 255}, 65535), "255.255.255.255:65535"},
        {"10.0.0.1:01883", SocketAddress::v4({10, 0, 0, 1}, 1883), "10.0.0.1:1883"},
        {"[::]:1883", SocketAddress::v6({}, 1883), "[::]:1883"},
        {"[::1]:8883", SocketAddress::v6(v6_groups({0, 0, 0, 0, 0, 0, 0, 1}), 8883), "[::1]:8883"},
        {"[0:0:0:0:0:0:0:0]:1", SocketAddress::v6({}, 1), "[::]:1"},
        {"[FE80::0001%3]:80", SocketAddress::v6(v6_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 3), "[fe80::1%3]:80"},
        {"[1:2:3:4:5:6:7:8]:9", SocketAddress::v6(v6_groups({1, 2, 3, 4, 5, 6, 7, 8}), 9), "[1:2:3:4:5:6:7:8]:9"},
        {"[1::]:9", SocketAddress::v6(v6_groups({1, 0, 0, 0, 0, 0, 0, 0}), 9), "[1::]:9"},
        {"[1:2:3:4:5:6:7::]:9", SocketAddress::v6(v6_groups({1, 2, 3, 4, 5, 6, 7, 0}), 9), "[1:2:3:4:5:6:7:0]:9"},
        // A single zero group is not shortened; the first of two equal runs is.
        {"[1:0:2:3:4:5:6:7]:9", SocketAddress::v6(v6_groups({1, 0, 2, 3, 4, 5, 6, 7}), 9), "[1:0:2:3:4:5:6:7]:9"},
        {"[1:0:0:2:0:0:3:4]:9", SocketAddress::v6(v6_groups({1, 0, 0, 2, 0, 0, 3, 4}), 9), "[1::2:0:0:3:4]:9"},
        {"[1:0:0:2:0:0:0:4]:9", SocketAddress::v6(v6_groups({1, 0, 0, 2, 0, 0, 0, 4}), 9), "[1:0:0:2::4]:9"},
        {"[::ffff:192.168.1.2]:1883",
         SocketAddress::v6(v6_groups({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0102}), 1883), "[::ffff:192.168.1.2]:1883"},
        {"[::1.2.3.4]:5", SocketAddress::v6(v6_groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), 5), "[::102:304]:5"},
        {"[1:2:3:4:5:6:1.2.3.4]:5", SocketAddress::v6(v6_groups({1, 2, 3, 4, 5, 6, 0x0102, 0x0304}), 5),
         "[1:2:3:4:5:6:102:304]:5"},
        {"[::0001]:5", SocketAddress::v6(v6_groups({0, 0, 0, 0, 0, 0, 0, 1}), 5), "[::1]:5"},
    };
    for (const auto& c : cases) {
        auto a = parse_socket_address(c.text);
        ASSERT_TRUE(a.has_value()) << c.text;
        EXPECT_EQ(*a, c.expected) << c.text;
        EXPECT_EQ(format_socket_address(*a), c.written) << c.text;
        EXPECT_EQ(parse_socket_address(c.written), a) << c.written;
    }
}

TEST(SocketAddressText, RefusesWhatIsNotAnIpAndPort) {
    const char* cases[] = {
        "",
        "localhost:1883",        // host names are not addresses
        "0.0.0.0",               // no port
        "0.0.0.0:",              // empty port
        "0.0.0.0:65536",         // port out of range
        "0.0.0.0:-1",
        "0.0.0.0:1883 ",         // trailing blank
        " 0.0.0.0:1883",
        "256.0.0.1:1",           // octet out of range
        "01.2.3.4:1",            // leading zero in an octet
        "1.2.3:1",
        "1.2.3.4.5:1",
        "1.2.3.0004:1",
        "::1:1883",              // IPv6 without brackets
        "[::1]",                 // no port
        "[::1]:",
        "[::1]1883",
        "[12345::]:1",           // five hex digits
        "[1:2:3:4:5:6:7:8:9]:1", // nine groups
        "[1::2::3]:1",           // two "::"
        "[1.2.3.4::]:1",         // IPv4 part before "::"
        "[:::]:1",
        "[::g]:1",
        "[::1%]:1",              // empty scope
        "[::1%eth0]:1",          // named scope
        "[fe80::1%4294967296]:1",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parse_socket_address(text).has_value()) << '"' << text << '"';
    }
}

TEST(SocketAddressText, IpWithoutPort) {
    EXPECT_EQ(format_ip(SocketAddress::v4({192, 168, 0, 1}, 1883)), "192.168.0.1");
    EXPECT_EQ(format_ip(SocketAddress::v6({}, 1883)), "::");
    EXPECT_EQ(format_ip(*parse_socket_address("[fe80::1%7]:1")), "fe80::1%7");
}

}  // namespace
}  // namespace quenlo::broker::config
