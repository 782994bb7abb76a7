#include "error/display_text_rule.hpp"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

TEST(DisplayTextRule, ConnectionClosedIsReadFromTheDisplayText) {
    struct Case {
        MqttError error;
        bool closed;
    };
    const Case cases[] = {
        {MqttError(ErrorKind::ConnectionClosedByPeer), true},             // "Connection closed by peer"
        {MqttError::connection("Connection closed before CONNECT"), true},  // any kind whose text says so
        {MqttError::io("Connection closed"), true},
        {MqttError(ErrorKind::ClientClosed), false},  // "Client closed connection"
        {MqttError::io("connection closed"), false},  // the wording is exact
        {MqttError::io("Connection reset by peer"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(display_says_connection_closed(c.error), c.closed) << c.error.to_string();
}

}  // namespace
}  // namespace quenlo
