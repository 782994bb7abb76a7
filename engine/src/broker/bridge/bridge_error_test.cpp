/*
 * Checks BridgeError's display texts against literal strings through a table with at least one
 * error of each kind, so a changed prefix fails here.
 */
#include "broker/bridge/bridge_error.hpp"

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

TEST(BridgeError, DisplayTexts) {
    // The last row nests two prefixes: the engine error brings its own "Configuration error: ",
    // and the bridge puts "Client error: " before it.
    const std::pair<BridgeError, const char*> cases[] = {
        {BridgeError::connection_failed("Failed to connect to any broker"),
         "Connection failed: Failed to connect to any broker"},
        {BridgeError::configuration("Could not resolve address"), "Configuration error: Could not resolve address"},
        {BridgeError::topic_mapping("x"), "Topic mapping error: x"},
        {BridgeError::loop_detected("a/b"), "Message loop detected for topic: a/b"},
        {BridgeError::client(MqttError(ErrorKind::KeepAliveTimeout)), "Client error: Keep alive timeout"},
        {BridgeError::client(MqttError::configuration("Bridge name cannot be empty")),
         "Client error: Configuration error: Bridge name cannot be empty"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace quenlo::broker::bridge
