#pragma once
// Tests only: what the bridge integration tests read of a broker's one bridge.

#include <string_view>

#include "broker/bridge/bridge_connection.hpp"
#include "broker/server/testing/test_broker.hpp"

namespace quenlo::broker::bridge::testing {

inline constexpr std::string_view kConnection = "quenlo::broker::bridge::connection";

// The report of the broker's first bridge (an empty one before it has any).
inline BridgeReport report_of(server::testing::TestBroker& broker) {
    auto reports = broker.broker().bridge_reports();
    return reports.empty() ? BridgeReport{} : reports.front();
}

}  // namespace quenlo::broker::bridge::testing
