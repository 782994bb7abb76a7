#pragma once
// An IP socket address as the configuration files write it:
//   IPv4  "0.0.0.0:1883"   dotted decimal (0-255, no leading zeros), ":", port
//   IPv6  "[::]:1883"      hexadecimal groups, "::" for a run of zero groups, an
//                          optional dotted IPv4 tail, an optional "%<scope id>"
//                          before "]", then ":" and the port
// The port is decimal, 0 to 65535. Host names are not addresses.
//
// `format_socket_address` gives the standard text: IPv6 lower case with the
// longest run (two or more) of zero groups shortened to "::" (leftmost on a
// tie), IPv4-mapped addresses as "::ffff:a.b.c.d", and "%<scope>" only when the
// scope id is not zero. Every formatted text parses back to an equal address.
//
// Std-only: the transports turn the bytes into their own endpoint type.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlo::broker::config {

enum class IpFamily : std::uint8_t { V4, V6 };

struct SocketAddress {
    IpFamily family = IpFamily::V4;
    // Network byte order. IPv4 uses the first four bytes; the rest stay zero so
    // that equality compares only what the address holds.
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;  // IPv6 only

    static SocketAddress v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
    static SocketAddress v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port,
                            std::uint32_t scope_id = 0);

    bool is_v4() const { return family == IpFamily::V4; }
    bool is_v6() const { return family == IpFamily::V6; }
    std::array<std::uint8_t, 4> v4_octets() const { return {ip[0], ip[1], ip[2], ip[3]}; }

    bool operator==(const SocketAddress&) const = default;
};

// Nothing when the text is not a socket address; every reader reports that
// as "invalid socket address syntax".
std::optional<SocketAddress> parse_socket_address(std::string_view text);

std::string format_socket_address(const SocketAddress& addr);
// Only the IP part: "0.0.0.0", "::1", "fe80::1%3" without brackets or port.
std::string format_ip(const SocketAddress& addr);

}  // namespace quenlo::broker::config
