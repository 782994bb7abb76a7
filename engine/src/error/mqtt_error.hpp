#pragma once
// The engine's error type: one kind with its payload, shown through its fixed
// English display text. Every engine operation that can fail returns
// std::expected<T, MqttError> (alias quenlo::Result<T>).
//
//   MqttError::io("Failed to read x: No such file or directory").to_string()
//     == "IO error: Failed to read x: No such file or directory"
//
// What callers must tell apart travels beside the text, never inside it: an
// operating-system failure keeps its errno (os_errno), a refused connection
// its CONNACK reason code (reason_code).

#include <cstdint>
#include <expected>
#include <optional>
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

// What an Io error from a byte stream says about the connection, told from
// the error's code rather than its text.
enum class IoCause : std::uint8_t {
    Other,         // any other failure, and Io errors that did not come from a code
    EndOfStream,   // the stream had already ended (the peer's close, or a read past the end)
    Reset,         // the peer reset the connection
    StreamClosed,  // the stream was shut down on this side
};

class MqttError {
public:
    MqttError(ErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    static MqttError io(std::string text, IoCause cause = IoCause::Other) {
        MqttError e(ErrorKind::Io, std::move(text));
        e.io_cause_ = cause;
        return e;
    }
    // ConnectionRefused by a CONNACK: its reason's name is the text, its code kept.
    static MqttError connection_refused(std::string reason_name, std::uint8_t reason_code) {
        MqttError e(ErrorKind::ConnectionRefused, std::move(reason_name));
        e.reason_code_ = reason_code;
        return e;
    }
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
    // Io: the cause its code told; Other for every other kind.
    IoCause io_cause() const { return io_cause_; }
    // The errno of the operating-system call the error was made from
    // (with_os_errno); 0 when it was not made from one.
    int os_errno() const { return os_errno_; }
    MqttError with_os_errno(int number) && {
        os_errno_ = number;
        return std::move(*this);
    }
    // ConnectionRefused made by connection_refused: the CONNACK's reason code.
    std::optional<std::uint8_t> reason_code() const { return reason_code_; }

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
    IoCause io_cause_ = IoCause::Other;
    int os_errno_ = 0;
    std::optional<std::uint8_t> reason_code_;
};

std::string_view kind_name(ErrorKind kind);

// The cause an operating-system error code stands for: ECONNRESET is Reset,
// ESHUTDOWN StreamClosed, anything else Other. Codes of a library's own
// category (an end of file, a TLS truncation) are told by that library's
// layer (transport/stream_error.hpp).
IoCause io_cause_of(const std::error_code& ec);

// The one conversion of an operating-system or stream error into the engine's
// error type: Io carrying the error's display text and its cause.
MqttError io_error_to_mqtt_error(const std::error_code& ec);

template <typename T>
using Result = std::expected<T, MqttError>;

// Shorthand for returning a failure: `return fail(MqttError::io("..."));`
inline std::unexpected<MqttError> fail(MqttError e) { return std::unexpected<MqttError>(std::move(e)); }

}  // namespace quenlo
