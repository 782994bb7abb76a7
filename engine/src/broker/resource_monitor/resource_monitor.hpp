#pragma once
// Connection admission and per-client rate accounting, one per broker.
//
// Two questions, asked on hot paths:
//   check_connection(peer)       accept loops, for every accepted socket, before
//                                any handshake: global count, count for the
//                                peer's address, then a sliding window of
//                                admissions over all addresses.
//   check_message(conn, bytes)   client handlers, for every inbound PUBLISH:
//                                fixed per-connection windows of messages and
//                                payload bytes (switched off by the broker's
//                                limits, see resource_limits.hpp).
//
// Registration is per connection, not per client identifier: a take-over
// registers the new connection before the old one unregisters, and keying by
// identifier would let the old connection's unregistration drop the new one's
// window and switch its limits off. So:
//
//   auto id = monitor.register_connection(client_id, peer);  // CONNECT accepted
//   if (!monitor.check_message(id, client_id, payload.size())) drop;  // each PUBLISH
//   monitor.unregister_connection(id, client_id, peer);                // clean-up, once
//
// The caller names the client and its address again at each call (for the
// logs and the per-address count): the monitor keeps only the counts, as
// every connection has an entry for its whole life.
//
// Admission reserves nothing: only registration raises the counts, so two
// admissions racing at the limit may both pass. The rate window counts every
// admitted connection, also one whose handshake later fails.
//
// Thread safety: every member may be called from any thread at once. The limits
// sit behind a shared mutex held only to copy or replace them; each table has
// its own mutex, never two held together and never across a wait. With the
// per-client checks off, check_message takes no table lock.

#include "broker/config/socket_address.hpp"
#include "broker/resource_monitor/resource_limits.hpp"
#include "runtime/shards.hpp"
#include "runtime/spread_count.hpp"
#include "time/clock.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenlo::broker::resource_monitor {

// Handed out by register_connection; names one registration.
using ConnectionId = std::uint64_t;

class ResourceMonitor {
public:
    // `clock` must outlive the monitor.
    explicit ResourceMonitor(ResourceLimits limits, const time::Clock& clock = time::system_clock());
    ResourceMonitor(const ResourceMonitor&) = delete;
    ResourceMonitor& operator=(const ResourceMonitor&) = delete;

    // Later checks use the new limits; registrations, windows and counts stay.
    void update_limits(const ResourceLimits& limits);
    ResourceLimits limits() const;

    // True to admit a connection from `peer` (its port is ignored). A refusal
    // logs one WARN and leaves the admission window untouched.
    bool check_connection(const config::SocketAddress& peer);

    // Counts the connection and starts its message window. Call once a CONNECT
    // has been accepted, and unregister_connection exactly once when it ends.
    ConnectionId register_connection(std::string_view client_id, const config::SocketAddress& peer);
    // With the identifier and address given at registration. An unknown or
    // already unregistered id changes nothing.
    void unregister_connection(ConnectionId id, std::string_view client_id, const config::SocketAddress& peer);

    // True to let a PUBLISH with this payload length pass. A refusal logs one
    // WARN and counts nothing; a connection that is not registered passes
    // uncounted.
    bool check_message(ConnectionId id, std::string_view client_id, std::uint64_t payload_len);

    // Gives every connection whose window has run out a fresh one (clean-up tick).
    void reset_expired_windows();

    // Observers for statistics and tests.
    std::uint64_t active_connections() const { return active_connections_.load(); }
    std::uint64_t total_messages() const { return total_messages_.load(); }
    std::uint64_t total_bytes() const { return total_bytes_.load(); }
    std::uint64_t connections_from(const config::SocketAddress& peer) const;
    std::size_t tracked_addresses() const;
    std::size_t admissions_in_window() const;

private:
    // The peer address without its port.
    struct IpKey {
        config::IpFamily family;
        std::array<std::uint8_t, 16> ip;
        std::uint32_t scope_id;
        auto operator<=>(const IpKey&) const = default;
    };
    static IpKey key_of(const config::SocketAddress& peer);

    struct Usage {
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;
        time::MonoTime window_start;
    };

    std::chrono::nanoseconds age(time::MonoTime instant, time::MonoTime now) const;

    const time::Clock& clock_;

    mutable std::shared_mutex limits_mutex_;
    ResourceLimits limits_;
    // limits_.max_message_rate_per_client, read by every message without the
    // lock: while per-client checks are off, a message takes no lock at all.
    std::atomic<std::uint32_t> max_message_rate_{0};

    mutable std::mutex ip_mutex_;
    std::map<IpKey, std::uint64_t> connections_per_ip_;

    // Split by connection, so that connections that come and go on different
    // threads at once take different locks.
    struct UsageShard {
        std::mutex mutex;
        std::unordered_map<ConnectionId, Usage> usage;
    };
    runtime::Shards<UsageShard, 16> usage_;

    mutable std::mutex times_mutex_;
    std::deque<time::MonoTime> connection_times_;  // oldest first

    std::atomic<ConnectionId> next_id_{1};
    std::atomic<std::uint64_t> active_connections_{0};
    runtime::SpreadCount total_bytes_;
    runtime::SpreadCount total_messages_;
};

}  // namespace quenlo::broker::resource_monitor
