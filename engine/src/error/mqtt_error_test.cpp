#include "error/mqtt_error.hpp"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

TEST(MqttError, DisplayTexts) {
    struct Case {
        MqttError error;
        const char* display;
    };
    const Case cases[] = {
        {MqttError::io("disk full"), "IO error: disk full"},
        {MqttError::packet_too_large(300, 256), "Packet too large: size 300 exceeds maximum 256"},
        {MqttError::invalid_packet_type(15), "Invalid packet type: 15"},
        {MqttError(ErrorKind::ClientClosed), "Client closed connection"},
        {MqttError(ErrorKind::KeepAliveTimeout), "Keep alive timeout"},
        {MqttError::configuration("bad"), "Configuration error: bad"},
        {MqttError(ErrorKind::InvalidClientId, "a/b"), "Invalid client ID: a/b"},
        {MqttError(ErrorKind::ConnectionRefused, "NotAuthorized"), "Connection refused: NotAuthorized"},
        {MqttError(ErrorKind::SubscriptionDenied, "QuotaExceeded"), "Subscription denied: QuotaExceeded"},
        {MqttError(ErrorKind::ReceiveMaximumExceeded), "Receive maximum exceeded"},
        {MqttError(ErrorKind::PacketIdExhausted), "Packet ID exhausted"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
}

TEST(MqttError, DebugFormQuotesText) {
    EXPECT_EQ(MqttError::io("a \"b\"").debug_string(), R"(Io("a \"b\""))");
    EXPECT_EQ(MqttError(ErrorKind::Timeout).debug_string(), "Timeout");
}

TEST(MqttError, IoFromErrorCode) {
    auto e = io_error_to_mqtt_error(std::make_error_code(std::errc::connection_reset));
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.to_string(), "IO error: Connection reset by peer");
}

}  // namespace
}  // namespace quenlo
