/*
 * Checks when a failure cause is worth logging and how the end of a connection is worded. The
 * first test replays timed stories of failures and connections through CauseLog, passing the times
 * in, so nothing waits. The second maps errors, with or without the packet that caused them, to
 * the text an operator reads.
 */
#include "broker/bridge/failure_cause.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quenlo::broker::bridge {
namespace {

using namespace std::chrono_literals;

// A bridge's story, step by step: a failure with its cause, or a connection
// made, at a time after the start; and whether the cause is logged.
TEST(CauseLog, ACauseIsLoggedWhenItAppearsAndWhenItChanges) {
    struct Step {
        std::chrono::seconds at;
        const char* cause;  // null: connected (and subscribed) at `at`
        // Steps that leave this out expect silence; for a connection step it is not looked at.
        bool logged = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const char* missing = "CA file /etc/ca.pem cannot be read: No such file or directory";
    const char* garbage = "CA file /etc/ca.pem holds no PEM certificate";
    const char* utf8 = "PUBLISH from the remote broker: Malformed packet: Invalid UTF-8 string";
    const char* closed = "the remote broker closed the connection";
    // The limit is 60 seconds from connection to failure. Connected at 1s and failing at 60s is 59
    // seconds, so the repeated cause stays silent; failing at 61s is exactly 60 and logs it again.
    // Each failure also ends the connection's time, so the failure at 601s, one second after the
    // one logged at 600s, is a plain repeat.
    const Case cases[] = {
        {"the same cause at every attempt", {{0s, missing, true}, {1s, missing}, {300s, missing}, {3600s, missing}}},
        {"a changed cause, and back", {{0s, missing, true}, {5s, garbage, true}, {10s, garbage}, {15s, missing, true}}},
        {"dropped soon after every connection",
         {{0s, nullptr}, {2s, utf8, true}, {3s, nullptr}, {5s, utf8}, {6s, nullptr}, {59s, utf8}}},
        {"a connection that served a while",
         {{0s, nullptr}, {2s, utf8, true}, {3s, nullptr}, {63s, utf8, true}, {64s, nullptr}, {70s, utf8}}},
        {"served a while, then failing to connect", {{0s, closed, true}, {1s, nullptr}, {600s, closed, true}, {601s, closed}}},
        {"a connection just short of settled", {{0s, closed, true}, {1s, nullptr}, {60s, closed}}},
        {"a connection exactly settled", {{0s, closed, true}, {1s, nullptr}, {61s, closed, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each story, since the last cause said would otherwise carry over into the
        // next.
        CauseLog causes;
        const auto start = CauseLog::Clock::time_point{} + 1000s;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            if (!step.cause) {
                causes.connected(start + step.at);
                continue;
            }
            EXPECT_EQ(causes.should_log(step.cause, start + step.at), step.logged) << step.cause;
        }
    }
}

TEST(CauseLog, AConnectionsEndSaysWhatEndedIt) {
    struct Case {
        MqttError error;
        std::optional<codec::PacketType> packet;
        const char* said;
    };
    // A given packet decides the wording before the error kind does. Without one, a reset reads
    // the same as a close, while "Broken pipe", built without an IoCause here, keeps its own text.
    const Case cases[] = {
        {MqttError(ErrorKind::ClientClosed), std::nullopt, "the remote broker closed the connection"},
        {MqttError::malformed("Invalid UTF-8 string"), codec::PacketType::Publish,
         "PUBLISH from the remote broker: Malformed packet: Invalid UTF-8 string"},
        {MqttError(ErrorKind::InvalidTopicName, "down/#"), codec::PacketType::Publish,
         "PUBLISH from the remote broker: Invalid topic name: down/#"},
        {MqttError(ErrorKind::KeepAliveTimeout), std::nullopt, "Keep alive timeout"},
        {MqttError::io("Connection reset by peer", IoCause::Reset), std::nullopt, "the remote broker closed the connection"},
        {MqttError::io("Broken pipe"), std::nullopt, "IO error: Broken pipe"},
    };
    for (const auto& c : cases) EXPECT_EQ(connection_end_cause(c.error, c.packet), c.said);
}

}  // namespace
}  // namespace quenlo::broker::bridge
