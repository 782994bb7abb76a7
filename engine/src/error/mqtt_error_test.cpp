/*
 * Pins down what an MqttError shows and what it carries beside its text. The first two tests
 * compare the display and debug forms with literal strings. The others check that the errno, the
 * CONNACK reason code and the I/O cause stay out of the display text yet can be read back, and
 * that the errno and the cause count in comparisons. Expected system messages use the wording of
 * the Linux C library.
 */
#include "error/mqtt_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace quenlo {
namespace {

TEST(MqttError, DisplayTexts) {
    struct Case {
        MqttError error;
        const char* display;
    };
    // packet_too_large and invalid_packet_type take numbers instead of text, so their rows also
    // prove that the numbers reach the display.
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
    // The debug form quotes the payload and escapes the quotes inside it; a kind without payload
    // is its bare name, with no parentheses.
    EXPECT_EQ(MqttError::io("a \"b\"").debug_string(), R"(Io("a \"b\""))");
    EXPECT_EQ(MqttError(ErrorKind::Timeout).debug_string(), "Timeout");
}

TEST(MqttError, NumbersTravelBesideTheText) {
    const MqttError plain = MqttError::io("Failed to write x: No space left on device");
    EXPECT_EQ(plain.os_errno(), 0);
    EXPECT_FALSE(plain.reason_code());

    // with_os_errno is callable only on an rvalue, so it is chained onto the temporary; a named
    // error would need std::move.
    const MqttError full = MqttError::io("Failed to write x: No space left on device").with_os_errno(ENOSPC);
    EXPECT_EQ(full.os_errno(), ENOSPC);
    EXPECT_EQ(full.to_string(), plain.to_string());
    // Equality is defaulted over all fields, so two errors that read the same still differ when
    // one has errno 0 and the other ENOSPC.
    EXPECT_NE(full, plain);

    const MqttError refused = MqttError::connection_refused("ServerMoved", 0x9D);
    EXPECT_EQ(refused.kind(), ErrorKind::ConnectionRefused);
    EXPECT_EQ(refused.reason_code(), std::optional<std::uint8_t>(0x9D));
    EXPECT_EQ(refused.to_string(), "Connection refused: ServerMoved");
    // The kind alone implies no code: the plain constructor leaves reason_code empty, and only
    // connection_refused fills it.
    EXPECT_FALSE(MqttError(ErrorKind::ConnectionRefused, "ServerMoved").reason_code());
}

TEST(MqttError, IoFromErrorCode) {
    auto e = io_error_to_mqtt_error(std::make_error_code(std::errc::connection_reset));
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.to_string(), "IO error: Connection reset by peer");
}

TEST(MqttError, IoCauseIsToldByTheCodeInEitherCategory) {
    struct Case {
        int value;
        IoCause cause;
    };
    // EPIPE and ECONNABORTED also concern broken connections, but they must stay Other: just
    // ECONNRESET and ESHUTDOWN have a cause of their own.
    const Case cases[] = {
        {ECONNRESET, IoCause::Reset},
        {ESHUTDOWN, IoCause::StreamClosed},
        {EPIPE, IoCause::Other},
        {ECONNABORTED, IoCause::Other},
        {ENOENT, IoCause::Other},
    };
    for (const auto& c : cases) {
        // The same number in the system and generic categories makes two unequal error codes, so a
        // mapping that recognised one category alone would fail half of these runs.
        for (const std::error_category* category : {&std::system_category(), &std::generic_category()}) {
            const std::error_code ec(c.value, *category);
            SCOPED_TRACE(ec.message());
            EXPECT_EQ(io_cause_of(ec), c.cause);
            const MqttError e = io_error_to_mqtt_error(ec);
            EXPECT_EQ(e.io_cause(), c.cause);
            EXPECT_EQ(e.to_string(), "IO error: " + ec.message());
        }
    }
    // Only an error made from a code carries a cause; equal texts with
    // different causes are different errors.
    EXPECT_EQ(MqttError::io("Connection reset by peer").io_cause(), IoCause::Other);
    EXPECT_EQ(MqttError(ErrorKind::ConnectionClosedByPeer).io_cause(), IoCause::Other);
    EXPECT_NE(MqttError::io("x", IoCause::Reset), MqttError::io("x"));
}

}  // namespace
}  // namespace quenlo
