#pragma once
// The bridges' failure value: one kind and its text, shown through a fixed
// display text.
//
//   BridgeError::connection_failed("Failed to connect to any broker").to_string()
//     == "Connection failed: Failed to connect to any broker"
//   BridgeError::client(MqttError(ErrorKind::KeepAliveTimeout)).to_string()
//     == "Client error: Keep alive timeout"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "error/mqtt_error.hpp"

namespace quenlo::broker::bridge {

class BridgeError {
public:
    enum class Kind : std::uint8_t { ConnectionFailed, ConfigurationError, TopicMappingError, LoopDetected, ClientError };

    static BridgeError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
    static BridgeError configuration(std::string text) { return {Kind::ConfigurationError, std::move(text)}; }
    static BridgeError topic_mapping(std::string text) { return {Kind::TopicMappingError, std::move(text)}; }
    static BridgeError loop_detected(std::string topic) { return {Kind::LoopDetected, std::move(topic)}; }
    static BridgeError client(MqttError error) { return BridgeError(std::move(error)); }

    Kind kind() const { return kind_; }
    // The carried text (for ClientError, the engine error's display text).
    std::string text() const { return client_ ? client_->to_string() : text_; }
    const std::optional<MqttError>& client_error() const { return client_; }

    // "Connection failed: {}", "Configuration error: {}", "Topic mapping error: {}",
    // "Message loop detected for topic: {}", "Client error: {}".
    std::string to_string() const;

    // What an operator needs to read where the display text does not say it:
    // which file, and what was wrong with it ("CA file /etc/ca.pem holds no
    // PEM certificate"). None for most errors.
    const std::optional<std::string>& cause() const { return cause_; }
    BridgeError with_cause(std::string cause) && {
        cause_ = std::move(cause);
        return std::move(*this);
    }

    bool operator==(const BridgeError&) const = default;

private:
    BridgeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    explicit BridgeError(MqttError error) : kind_(Kind::ClientError), client_(std::move(error)) {}

    Kind kind_;
    std::string text_;
    std::optional<MqttError> client_;
    std::optional<std::string> cause_;
};

template <typename T>
using BridgeResult = std::expected<T, BridgeError>;

inline std::unexpected<BridgeError> fail(BridgeError e) { return std::unexpected<BridgeError>(std::move(e)); }

}  // namespace quenlo::broker::bridge
