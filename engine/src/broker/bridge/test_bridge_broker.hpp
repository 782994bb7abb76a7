#pragma once
// Tests only: what the bridge integration tests read of a broker's one bridge.

#include <string>
#include <string_view>

#include "broker/bridge/bridge_connection.hpp"
#include "broker/server/testing/test_broker.hpp"

namespace quenlo::broker::bridge::testing {

inline constexpr std::string_view kConnection = "quenlo::broker::bridge::connection";

// A bridge that cycles quickly and without jitter: the tests wait for
// seconds, not minutes. Topics are the caller's.
inline config::BridgeConfig quick_bridge_config(std::string name, std::string client_id, std::string remote) {
    config::BridgeConfig c;
    c.name = std::move(name);
    c.client_id = std::move(client_id);
    c.remote_address = std::move(remote);
    c.retry_jitter = false;
    c.connection_retries = 1;
    c.first_retry_delay = config::Duration::from_millis(100);
    c.initial_reconnect_delay = config::Duration::from_millis(100);
    c.max_reconnect_delay = config::Duration::from_millis(200);
    return c;
}

// The report of the broker's first bridge (an empty one before it has any).
inline BridgeReport report_of(server::testing::TestBroker& broker) {
    auto reports = broker.broker().bridge_reports();
    return reports.empty() ? BridgeReport{} : reports.front();
}

}  // namespace quenlo::broker::bridge::testing
