/*
 * Checks, mostly with tables of inputs and exact results, the steps from a broker address to
 * endpoints: parsing the text, resolving the host and shortening the list for certain cloud names.
 * Parsing and the name rule work on plain values. The retry logic gets a scripted resolver and a
 * counting pause, so it needs neither a name server nor real waiting.
 */
#include "client/broker_address.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quenlo::client {
namespace {

TEST(BrokerAddress, SchemesHostsAndPorts) {
    struct Case {
        const char* text;
        AddressScheme scheme;
        const char* host;
        std::uint16_t port;
        const char* url;
    };
    // A missing port comes from the scheme: 1883 for plain TCP, 8883 for TLS, 80 for ws, 443 for
    // wss. A written port is kept, 0 included, and may have a plus sign. The WebSocket forms keep
    // their whole text in url, path included; for the TCP forms a path is cut off.
    const Case cases[] = {
        {"broker:1884", AddressScheme::Tcp, "broker", 1884, ""},
        {"broker", AddressScheme::Tcp, "broker", 1883, ""},
        {"mqtt://broker:1", AddressScheme::Tcp, "broker", 1, ""},
        {"tcp://broker", AddressScheme::Tcp, "broker", 1883, ""},
        {"mqtts://broker", AddressScheme::Tls, "broker", 8883, ""},
        {"ssl://broker:9", AddressScheme::Tls, "broker", 9, ""},
        {"ws://host/mqtt", AddressScheme::WebSocket, "host", 80, "ws://host/mqtt"},
        {"wss://host:9443/mqtt", AddressScheme::WebSocketTls, "host", 9443, "wss://host:9443/mqtt"},
        {"wss://host", AddressScheme::WebSocketTls, "host", 443, "wss://host"},
        {"broker:+1883", AddressScheme::Tcp, "broker", 1883, ""},
        {"broker:0", AddressScheme::Tcp, "broker", 0, ""},
        {"[::1]:1883", AddressScheme::Tcp, "[::1]", 1883, ""},
        {"mqtt://host:1884/ignored/path", AddressScheme::Tcp, "host", 1884, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_broker_address(c.text);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(*parsed, (BrokerAddress{c.scheme, c.host, c.port, c.url}));
    }
}

TEST(BrokerAddress, Refusals) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"broker:99999", "Connection error: Invalid port: 99999"},
        {"broker:", "Connection error: Invalid port: "},
        {"broker:-1", "Connection error: Invalid port: -1"},
        {"broker:12a", "Connection error: Invalid port: 12a"},
        {"broker:+", "Connection error: Invalid port: +"},
        // An unknown scheme is a bare host cut at its first '/'.
        {"tls://host:8883", "Connection error: Invalid port: "},
        {"mqtt://ws://host", "Connection error: Invalid port: "},
        {"[::1]", "Connection error: Invalid port: 1]"},
        {"quic://host:1",
         "Configuration error: QUIC transport is disabled at compile time; enable the `transport-quic` feature"},
        {"quics://host",
         "Configuration error: QUIC transport is disabled at compile time; enable the `transport-quic` feature"},
        {"quic://host:x", "Connection error: Invalid port: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_broker_address(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().to_string(), c.error);
    }
}

Endpoints some(int n) {
    Endpoints out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(boost::asio::ip::make_address("10.0.0." + std::to_string(i + 1)), 8883);
    return out;
}

TEST(BrokerAddress, ResolutionRetriesOnlyTransientErrors) {
    struct Case {
        const char* name;
        std::vector<std::expected<Endpoints, ResolveFailure>> answers;
        int pauses;
        const char* result;  // "" for success
    };
    // The flag in a failure marks it as transient. Three attempts are the limit, and a transient
    // failure is followed by a pause unless it was the last attempt: "busy" three times gives two
    // pauses. An empty list brings no pause and does not replace an earlier failure, so the last
    // case still reports "again".
    const std::vector<Case> cases = {
        {"first answer", {some(2)}, 0, ""},
        {"empty three times, no pauses", {Endpoints{}, Endpoints{}, Endpoints{}}, 0,
         "Connection error: No valid address found"},
        {"transient twice then found",
         {std::unexpected(ResolveFailure{"try again", true}), std::unexpected(ResolveFailure{"try again", true}), some(1)},
         2, ""},
        {"transient three times",
         {std::unexpected(ResolveFailure{"busy", true}), std::unexpected(ResolveFailure{"busy", true}),
          std::unexpected(ResolveFailure{"busy", true})},
         2, "Connection error: Failed to resolve address: busy"},
        {"permanent at once", {std::unexpected(ResolveFailure{"not found", false})}, 0,
         "Connection error: Failed to resolve address: not found"},
        {"transient then empty twice",
         {std::unexpected(ResolveFailure{"again", true}), Endpoints{}, Endpoints{}}, 1,
         "Connection error: Failed to resolve address: again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t call = 0;
        int pauses = 0;
        // at() throws when there are more attempts than scripted answers, so a surplus retry fails
        // the case.
        auto result = resolve_address_with(
            "host", 1883, [&] { return c.answers.at(call++); }, [&] { ++pauses; });
        EXPECT_EQ(pauses, c.pauses);
        if (std::string(c.result).empty()) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_FALSE(result->empty());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.result);
        }
    }
}

TEST(BrokerAddress, LiteralAddressesResolveToThemselves) {
    auto r = resolve_address("127.0.0.1", 1884);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().port(), 1884);
    // The brackets are passed on purpose: parse_broker_address leaves them in the host.
    auto v6 = resolve_address("[::1]", 1885);
    ASSERT_TRUE(v6) << v6.error().to_string();
    EXPECT_TRUE(v6->front().address().is_v6());
}

TEST(BrokerAddress, CloudIotEndpointsKeepTheirFirstAddress) {
    // Four endpoints become one for an IoT name under the cloud domain; the domain alone is not
    // enough.
    EXPECT_EQ(apply_cloud_endpoint_rule(some(4), "abc-ats.iot.eu-west-1.amazonaws.com").size(), 1u);
    EXPECT_EQ(apply_cloud_endpoint_rule(some(4), "broker.example.com").size(), 4u);
    EXPECT_EQ(apply_cloud_endpoint_rule(some(4), "www.amazonaws.com").size(), 4u);  // no ".iot."
}

}  // namespace
}  // namespace quenlo::client
