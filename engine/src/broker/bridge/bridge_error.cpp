/*
 * Turns a BridgeError into its display text, a fixed prefix for the kind followed by the carried
 * text.
 */
#include "broker/bridge/bridge_error.hpp"

namespace quenlo::broker::bridge {

std::string BridgeError::to_string() const {
    switch (kind_) {
        case Kind::ConnectionFailed: return "Connection failed: " + text_;
        case Kind::ConfigurationError: return "Configuration error: " + text_;
        case Kind::TopicMappingError: return "Topic mapping error: " + text_;
        case Kind::LoopDetected: return "Message loop detected for topic: " + text_;
        // text_ is empty for this kind, so text() renders client_ instead.
        case Kind::ClientError: return "Client error: " + text();
    }
    return text_;
}

}  // namespace quenlo::broker::bridge
