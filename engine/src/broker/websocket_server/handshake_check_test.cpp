/*
 * Runs check_upgrade_request over a table of requests against three configurations and compares
 * the whole decision, status and subprotocol together. Rows that expect a refusal also name the
 * DEBUG line that explains it. The last row fails both the path and the origin check, which pins
 * their order: the 404 wins.
 */
#include "broker/websocket_server/handshake_check.hpp"

#include "broker/websocket_server/log_target.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::websocket_server {
namespace {

TEST(WebSocketUpgradeCheck, PathOriginAndSubprotocol) {
    // Keeps the defaults: path "/mqtt", subprotocol "mqtt" and no origin list.
    WebSocketServerConfig plain;
    WebSocketServerConfig origins;
    origins.allowed_origins = std::vector<std::string>{"https://Example.COM"};
    WebSocketServerConfig custom;
    custom.path = "/ws";
    custom.subprotocol = "mqttv5";

    struct Case {
        const char* name;
        // A reference, so the three configurations must outlive the table.
        const WebSocketServerConfig& config;
        UpgradeRequestView request;
        HandshakeDecision expected;
        // Null means the row makes no claim about logging, not that the log must be empty.
        const char* debug_line;  // expected DEBUG line, if any
    };
    // A header with a forbidden byte counts as absent. For the protocols that still accepts,
    // naming none; with an origin list it gives 403.
    const Case cases[] = {
        {"query is not part of the path", plain, {"/mqtt?client=7", {}, "mqtt"}, {0, "mqtt"}, nullptr},
        {"path is case-sensitive", plain, {"/MQTT", {}, "mqtt"}, {404, {}}, "WebSocket path mismatch: /MQTT != /mqtt"},
        {"empty target is the root", plain, {"", {}, {}}, {404, {}}, "WebSocket path mismatch: / != /mqtt"},
        {"absolute-form target", plain, {"http://host:80/mqtt?x=1", {}, {}}, {0, {}}, nullptr},
        {"one of several offered protocols", plain, {"/mqtt", {}, "mqttv3.1, mqtt"}, {0, "mqtt"}, nullptr},
        {"protocol match is case-sensitive", plain, {"/mqtt", {}, "MQTT"}, {0, {}}, nullptr},
        {"no protocol header", plain, {"/mqtt", {}, {}}, {0, {}}, nullptr},
        {"protocol header with a control byte", plain, {"/mqtt", {}, "mqtt\x01"}, {0, {}}, nullptr},
        {"configured path and protocol", custom, {"/ws", {}, " mqttv5 ,mqtt"}, {0, "mqttv5"}, nullptr},
        {"origin differing only in case", origins, {"/mqtt", "https://example.com", {}}, {0, {}}, nullptr},
        {"missing origin", origins, {"/mqtt", {}, {}}, {403, {}}, "WebSocket origin rejected: None"},
        {"other origin", origins, {"/mqtt", "https://evil.test", {}}, {403, {}},
         "WebSocket origin rejected: Some(\"https://evil.test\")"},
        {"origin with a non-ASCII byte counts as missing", origins, {"/mqtt", "https://example.com\xC3\xA9", {}},
         {403, {}}, "WebSocket origin rejected: None"},
        {"origin list ignored without one", plain, {"/mqtt", "https://evil.test", {}}, {0, {}}, nullptr},
        {"path checked before origin", origins, {"/x", {}, {}}, {404, {}}, "WebSocket path mismatch: /x != /mqtt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened per row and before the call, so that it is in place when the line is logged.
        log::Capture logs;
        EXPECT_EQ(check_upgrade_request(c.config, c.request), c.expected);
        if (c.debug_line) {
            EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, c.debug_line));
        }
    }
}

}  // namespace
}  // namespace quenlo::broker::websocket_server
