#pragma once
// The engine's error type: one kind with its payload, shown through its fixed
// English display text. Every engine operation that can fail returns
// std::expected<T, MqttError> (alias quenlo::Result<T>).
//
//   MqttError::io("Failed to read x: No such file or directory").to_string()
//     == "IO error: Failed to read x: No such file or directory"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quenlo {

enum class ErrorKind : std::uint8_t {
    Io,                          // "IO error: {}"
    ConnectionError,             // "Connection error: {}"
    ProtocolError,               // "Protocol error: {}"
    MalformedPacket,             // "Malformed packet: {}"
    PacketTooLarge,              // "Packet too large: size {} exceeds maximum {}"
    InvalidPacketType,           // "Invalid packet type: {}"
    InvalidTopicName,            // "Invalid topic name: {}"
    InvalidTopicFilter,          // "Invalid topic filter: {}"
    InvalidClientId,             // "Invalid client ID: {}"
    UnsupportedProtocolVersion,  // "Unsupported protocol version"
    NotConnected,                // "Not connected"
    AlreadyConnected,            // "Already connected"
    Timeout,                     // "Timeout"
    InvalidState,                // "Invalid state: {}"
    ClientClosed,                // "Client closed connection"
    ConnectionClosedByPeer,      // "Connection closed by peer"
    AuthenticationFailed,        // "Authentication failed"
    KeepAliveTimeout,            // "Keep alive timeout"
    ServerShuttingDown,          // "Server shutting down"
    UseAnotherServer,            // "Use another server"
    ServerMoved,                 // "Server moved"
    PublishFailed,               // "Publish failed: {}"
    Configuration,               // "Configuration error: {}"
    ConnectionRefused,           // "Connection refused: {}" (a CONNACK's reason)
    SubscriptionDenied,          // "Subscription denied: {}" (a SUBACK's reason)
    ReceiveMaximumExceeded,      // "Receive maximum exceeded"
    PacketIdExhausted,           // "Packet ID exhausted"
};

class MqttError {
public:
    MqttError(ErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    static MqttError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
    static MqttError connection(std::string text) { return {ErrorKind::ConnectionError, std::move(text)}; }
    static MqttError protocol(std::string text) { return {ErrorKind::ProtocolError, std::move(text)}; }
    static MqttError malformed(std::string text) { return {ErrorKind::MalformedPacket, std::move(text)}; }
    static MqttError configuration(std::string text) { return {ErrorKind::Configuration, std::move(text)}; }
    static MqttError invalid_state(std::string text) { return {ErrorKind::InvalidState, std::move(text)}; }
    static MqttError packet_too_large(std::uint64_t size, std::uint64_t max);
    static MqttError invalid_packet_type(std::uint8_t type);

    ErrorKind kind() const { return kind_; }
    // The payload text (empty for kinds without one).
    const std::string& text() const { return text_; }
    // PacketTooLarge: size and maximum; InvalidPacketType: the type in `size`.
    std::uint64_t size() const { return size_; }
    std::uint64_t max() const { return max_; }

    // The display form, e.g. "Protocol error: bad flags".
    std::string to_string() const;
    // The debug form, e.g. `Io("disk full")`, used by "Error: {:?}"-style reports.
    std::string debug_string() const;

    bool operator==(const MqttError&) const = default;

private:
    ErrorKind kind_;
    std::string text_;
    std::uint64_t size_ = 0;
    std::uint64_t max_ = 0;
};

std::string_view kind_name(ErrorKind kind);

// The one conversion of an operating-system or stream error into the engine's
// error type: Io carrying the error's display text.
MqttError io_error_to_mqtt_error(const std::error_code& ec);

template <typename T>
using Result = std::expected<T, MqttError>;

// Shorthand for returning a failure: `return fail(MqttError::io("..."));`
inline std::unexpected<MqttError> fail(MqttError e) { return std::unexpected<MqttError>(std::move(e)); }

}  // namespace quenlo
