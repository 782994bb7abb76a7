/*
 * An error is a kind with a text, with numbers or with nothing more, and the kind decides which of
 * these is printed. The factories here fill the numbers, while to_string and debug_string each
 * switch on the kind to read them back, so both switches must agree with the factories on what a
 * kind carries. On the input side, a system error code becomes an Io error that keeps a coarse
 * cause beside its message, so that later decisions need not parse text.
 */
#include "error/mqtt_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace quenlo {

// Both numbers are stored as given; that `size` is above `max` is up to the caller, though the
// display text says so.
MqttError MqttError::packet_too_large(std::uint64_t size, std::uint64_t max) {
    MqttError e(ErrorKind::PacketTooLarge);
    e.size_ = size;
    e.max_ = max;
    return e;
}

MqttError MqttError::invalid_packet_type(std::uint8_t type) {
    MqttError e(ErrorKind::InvalidPacketType);
    // The type number shares the field that holds the size of a too large packet; both text forms
    // read it from there, so 15 prints as "Invalid packet type: 15".
    e.size_ = type;
    return e;
}

// The views point at string literals and stay valid for the whole run. The names also appear in
// debug_string, so renaming one changes that output. Without a default label, compilers that warn
// about unhandled enumerators can point out a kind that was added without a name.
std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Io: return "Io";
        case ErrorKind::ConnectionError: return "ConnectionError";
        case ErrorKind::ProtocolError: return "ProtocolError";
        case ErrorKind::MalformedPacket: return "MalformedPacket";
        case ErrorKind::PacketTooLarge: return "PacketTooLarge";
        case ErrorKind::InvalidPacketType: return "InvalidPacketType";
        case ErrorKind::InvalidTopicName: return "InvalidTopicName";
        case ErrorKind::InvalidTopicFilter: return "InvalidTopicFilter";
        case ErrorKind::InvalidClientId: return "InvalidClientId";
        case ErrorKind::UnsupportedProtocolVersion: return "UnsupportedProtocolVersion";
        case ErrorKind::NotConnected: return "NotConnected";
        case ErrorKind::AlreadyConnected: return "AlreadyConnected";
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::InvalidState: return "InvalidState";
        case ErrorKind::ClientClosed: return "ClientClosed";
        case ErrorKind::ConnectionClosedByPeer: return "ConnectionClosedByPeer";
        case ErrorKind::AuthenticationFailed: return "AuthenticationFailed";
        case ErrorKind::KeepAliveTimeout: return "KeepAliveTimeout";
        case ErrorKind::ServerShuttingDown: return "ServerShuttingDown";
        case ErrorKind::UseAnotherServer: return "UseAnotherServer";
        case ErrorKind::ServerMoved: return "ServerMoved";
        case ErrorKind::PublishFailed: return "PublishFailed";
        case ErrorKind::Configuration: return "Configuration";
        case ErrorKind::ConnectionRefused: return "ConnectionRefused";
        case ErrorKind::SubscriptionDenied: return "SubscriptionDenied";
        case ErrorKind::ReceiveMaximumExceeded: return "ReceiveMaximumExceeded";
        case ErrorKind::PacketIdExhausted: return "PacketIdExhausted";
    }
    // Reached only by a value that matches no case, such as a number cast to ErrorKind.
    return "Unknown";
}

std::string MqttError::to_string() const {
    switch (kind_) {
        case ErrorKind::Io: return fmt::format("IO error: {}", text_);
        case ErrorKind::ConnectionError: return fmt::format("Connection error: {}", text_);
        case ErrorKind::ProtocolError: return fmt::format("Protocol error: {}", text_);
        case ErrorKind::MalformedPacket: return fmt::format("Malformed packet: {}", text_);
        case ErrorKind::PacketTooLarge:
            return fmt::format("Packet too large: size {} exceeds maximum {}", size_, max_);
        case ErrorKind::InvalidPacketType: return fmt::format("Invalid packet type: {}", size_);
        case ErrorKind::InvalidTopicName: return fmt::format("Invalid topic name: {}", text_);
        case ErrorKind::InvalidTopicFilter: return fmt::format("Invalid topic filter: {}", text_);
        case ErrorKind::InvalidClientId: return fmt::format("Invalid client ID: {}", text_);
        case ErrorKind::UnsupportedProtocolVersion: return "Unsupported protocol version";
        case ErrorKind::NotConnected: return "Not connected";
        case ErrorKind::AlreadyConnected: return "Already connected";
        case ErrorKind::Timeout: return "Timeout";
        case ErrorKind::InvalidState: return fmt::format("Invalid state: {}", text_);
        case ErrorKind::ClientClosed: return "Client closed connection";
        // display_says_connection_closed searches for the first two words of this text, so they
        // must stay as they are. The ClientClosed wording above has them in another order and does
        // not match.
        case ErrorKind::ConnectionClosedByPeer: return "Connection closed by peer";
        case ErrorKind::AuthenticationFailed: return "Authentication failed";
        case ErrorKind::KeepAliveTimeout: return "Keep alive timeout";
        case ErrorKind::ServerShuttingDown: return "Server shutting down";
        case ErrorKind::UseAnotherServer: return "Use another server";
        case ErrorKind::ServerMoved: return "Server moved";
        case ErrorKind::PublishFailed: return fmt::format("Publish failed: {}", text_);
        case ErrorKind::Configuration: return fmt::format("Configuration error: {}", text_);
        case ErrorKind::ConnectionRefused: return fmt::format("Connection refused: {}", text_);
        case ErrorKind::SubscriptionDenied: return fmt::format("Subscription denied: {}", text_);
        case ErrorKind::ReceiveMaximumExceeded: return "Receive maximum exceeded";
        case ErrorKind::PacketIdExhausted: return "Packet ID exhausted";
    }
    return "Unknown error";
}

std::string MqttError::debug_string() const {
    switch (kind_) {
        case ErrorKind::PacketTooLarge:
            // Doubled braces are fmt's way to print one: size 10 and max 5 give "PacketTooLarge {
            // size: 10, max: 5 }".
            return fmt::format("PacketTooLarge {{ size: {}, max: {} }}", size_, max_);
        case ErrorKind::InvalidPacketType: return fmt::format("InvalidPacketType({})", size_);
        // From here down to PacketIdExhausted the bare name is the whole output. A new kind
        // without a text belongs in this group, or the default branch prints it with empty quotes
        // after its name.
        case ErrorKind::UnsupportedProtocolVersion:
        case ErrorKind::NotConnected:
        case ErrorKind::AlreadyConnected:
        case ErrorKind::Timeout:
        case ErrorKind::ClientClosed:
        case ErrorKind::ConnectionClosedByPeer:
        case ErrorKind::AuthenticationFailed:
        case ErrorKind::KeepAliveTimeout:
        case ErrorKind::ServerShuttingDown:
        case ErrorKind::UseAnotherServer:
        case ErrorKind::ServerMoved:
        case ErrorKind::ReceiveMaximumExceeded:
        case ErrorKind::PacketIdExhausted: return std::string(kind_name(kind_));
        // {:?} quotes and escapes the text, so an Io error with the text a"b prints as Io("a\"b").
        default: return fmt::format("{}({:?})", kind_name(kind_), text_);
    }
}

IoCause io_cause_of(const std::error_code& ec) {
    // Comparing with std::errc goes through the category's own mapping, so a reset matches in the
    // system category as well as in the generic one.
    if (ec == std::errc::connection_reset) return IoCause::Reset;
    // ESHUTDOWN has no std::errc name, so the system category does not map it
    // to a generic condition: compare the number in either category.
    const bool errno_value = ec.category() == std::system_category() || ec.category() == std::generic_category();
    // The category test comes with the number because the same value in another category can mean
    // something else.
    if (errno_value && ec.value() == ESHUTDOWN) return IoCause::StreamClosed;
    // A zero code, which means success, also ends here.
    return IoCause::Other;
}

// The wording of message() is up to the category and may differ between platforms, so the cause is
// taken from the code itself. There is no test for success: a zero code would still become an Io
// error, so call this only after a failure.
MqttError io_error_to_mqtt_error(const std::error_code& ec) { return MqttError::io(ec.message(), io_cause_of(ec)); }

}  // namespace quenlo
