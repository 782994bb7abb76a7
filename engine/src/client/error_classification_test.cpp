/*
 * Checks how an error from a failed connect is sorted into a recovery category, one row per error
 * with the category and the recoverable flag it must give, and then checks the recoverable set by
 * itself. A second test checks that an error made from a CONNACK refusal still yields its reason
 * code. Both work on error values alone, so no broker or connection is needed.
 */
#include "client/error_classification.hpp"

#include <gtest/gtest.h>

#include "client/client_errors.hpp"

namespace quenlo::client {
namespace {

// Takes the raw CONNACK byte, so that a row reads like the category table: refused(0x97) is its
// category 2.
MqttError refused(std::uint8_t code) { return connection_refused(static_cast<codec::ReasonCode>(code)); }

TEST(ErrorClassification, CategoriesInTableOrder) {
    struct Case {
        MqttError error;
        std::uint8_t category;
        bool recoverable;
    };
    const Case cases[] = {
        {MqttError::connection("TCP connect failed: IO error: Connection reset by peer"), 8, false},
        {MqttError::connection("server client limit reached"), 8, false},
        // "reset by peer" wins over the transient texts that follow it.
        {MqttError::connection("Connection refused, reset by peer"), 8, false},
        {MqttError::connection("TCP connect failed: IO error: Connection refused"), 0, true},
        {MqttError::connection("Resource temporarily unavailable"), 0, true},
        {MqttError::connection("handshake timed out"), 0, true},
        {MqttError::connection("Server redirect failed: too many redirects or missing server reference"), 8, false},
        {MqttError(ErrorKind::Timeout), 0, true},
        {refused(0x88), 1, true},
        {refused(0x89), 1, true},
        {refused(0x97), 2, true},
        {packet_id_exhausted(), 3, true},
        {refused(0x8E), 5, false},
        {MqttError(ErrorKind::ServerShuttingDown), 6, false},
        {refused(0x8B), 6, false},
        // A CONNACK refusal is judged by its code, not by the words "Connection refused".
        {refused(0x87), 8, false},
        {refused(0x86), 8, false},
        {MqttError::io("Connection refused"), 8, false},  // only the connection kind is read
        {MqttError(ErrorKind::AuthenticationFailed), 8, false},
        {MqttError::invalid_state("something else"), 8, false},
    };
    for (const auto& c : cases) {
        // Names the failing row by its error text, since all rows share the same two checks.
        SCOPED_TRACE(c.error.to_string());
        EXPECT_EQ(classify_error(c.error), c.category);
        EXPECT_EQ(is_recoverable(c.error), c.recoverable);
    }
    // No row above yields categories 4 and 7, so in this test only the direct check covers them.
    for (std::uint8_t category : {0, 1, 2, 3, 4, 7}) EXPECT_TRUE(is_recoverable_category(category));
    for (std::uint8_t category : {5, 6, 8}) EXPECT_FALSE(is_recoverable_category(category));
}

TEST(ErrorClassification, RefusalsKeepTheirCode) {
    const auto e = connection_refused(codec::ReasonCode::ServerMoved);
    EXPECT_EQ(e.to_string(), "Connection refused: ServerMoved");
    EXPECT_EQ(refusal_code(e), codec::ReasonCode::ServerMoved);
    // The words "Connection refused" alone carry no CONNACK code, so the result must be empty.
    EXPECT_FALSE(refusal_code(MqttError::connection("TCP connect failed: IO error: Connection refused")));
}

}  // namespace
}  // namespace quenlo::client
