/*
 * Checks how parse_websocket_url splits an address into a secure flag, host, port and request
 * target. Accepted texts are compared as whole values, refused ones by the error they give.
 */
#include <gtest/gtest.h>

#include "client/websocket/open_websocket.hpp"

namespace quenlo::client {
namespace {

TEST(WebSocketUrl, HostPortAndTargetForTheUpgrade) {
    struct Case {
        const char* text;
        WebSocketUrl want;
    };
    // A missing port follows the scheme, 80 for ws and 443 for wss, and a missing path becomes
    // "/". The host is lowered in case, and an IPv6 host keeps its brackets.
    const Case cases[] = {
        {"ws://192.0.2.10:9001/mqtt", {false, "192.0.2.10", 9001, "/mqtt"}},
        {"ws://Broker.EXAMPLE/mqtt", {false, "broker.example", 80, "/mqtt"}},
        {"wss://broker.example", {true, "broker.example", 443, "/"}},
        {"wss://[::1]:8443/a/b?x=1&y", {true, "[::1]", 8443, "/a/b?x=1&y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = parse_websocket_url(c.text);
        ASSERT_TRUE(url) << url.error().to_string();
        EXPECT_EQ(*url, c.want);
    }
}

TEST(WebSocketUrl, OtherSchemesAndUnparsableTextsAreRefused) {
    auto http = parse_websocket_url("http://broker/mqtt");
    ASSERT_FALSE(http);
    EXPECT_EQ(http.error().to_string(), "Protocol error: Unsupported WebSocket scheme: http. Use 'ws' or 'wss'");
    auto broken = parse_websocket_url("ws://bro ker/");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::ProtocolError);
    EXPECT_TRUE(broken.error().text().starts_with("Invalid WebSocket URL: ")) << broken.error().text();
}

}  // namespace
}  // namespace quenlo::client
