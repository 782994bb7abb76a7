#pragma once
// What a bridge tells about itself: its connection state as kept by the
// bridge (BridgeStatus), and the copy handed to status displays
// (BridgeReport), which carries no credentials.
//
// Thread safety: plain values; the bridge keeps its BridgeStatus under a mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quenlo::broker::bridge {

// Which configured broker a connection reached: the primary (remote_address)
// or the backup broker at this position of backup_brokers.
struct BrokerTarget {
    std::optional<std::size_t> backup;

    static BrokerTarget primary() { return {}; }
    static BrokerTarget backup_at(std::size_t index) { return {index}; }
    bool is_primary() const { return !backup; }
    bool operator==(const BrokerTarget&) const = default;
};

struct BridgeStatus {
    std::optional<std::string> last_error;      // the last failed connection to one broker
    std::optional<std::string> current_broker;  // address of the broker last connected
    std::optional<std::chrono::steady_clock::time_point> connected_since;
    std::uint64_t connection_attempts = 0;      // connection cycles begun
    std::uint64_t failbacks = 0;                // failbacks the health check signalled
    bool connected = false;
    bool on_primary = false;
};

struct BridgeReport {
    std::string name;
    std::string remote_address;
    BridgeStatus status;
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::size_t pending = 0;  // messages waiting for a connection
};

}  // namespace quenlo::broker::bridge
