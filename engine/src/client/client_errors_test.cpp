#include "client/client_errors.hpp"

#include <gtest/gtest.h>

namespace quenlo::client {
namespace {

TEST(ClientErrors, ARefusalKeepsItsReasonCodeBesideItsName) {
    int known = 0;
    for (int v = 0; v < 256; ++v) {
        if (!codec::is_known_reason(static_cast<std::uint8_t>(v))) continue;
        ++known;
        const auto code = static_cast<codec::ReasonCode>(v);
        const MqttError e = connection_refused(code);
        EXPECT_EQ(e.to_string(), "Connection refused: " + std::string(codec::reason_name(code)));
        EXPECT_EQ(refusal_code(e), code) << v;
    }
    EXPECT_GT(known, 40);
    // The name alone is no code: only a refusal made from a CONNACK has one.
    EXPECT_FALSE(refusal_code(MqttError(ErrorKind::ConnectionRefused, "ServerMoved")));
    EXPECT_FALSE(refusal_code(subscription_denied(codec::ReasonCode::ServerMoved)));
}

}  // namespace
}  // namespace quenlo::client
