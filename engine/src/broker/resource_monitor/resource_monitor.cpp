/*
 * Decides whether a new connection or a published message may pass, from counts and time windows
 * held in memory. Admission reads the counts that registration raises and unregistration lowers,
 * and records its own timestamps for the rate window. Message checks work on a usage entry that
 * registration creates under a fresh id, and both these checks and the periodic sweep restart its
 * window. The limits are copied out under their lock first, so a check works with one consistent
 * set even if they are replaced meanwhile.
 */
#include "broker/resource_monitor/resource_monitor.hpp"

#include "broker/resource_monitor/log_target.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

namespace quenlo::broker::resource_monitor {

namespace {

std::uint64_t whole_secs(std::chrono::nanoseconds d) {
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Lowers an atomic count by one, never below zero; returns the new value.
std::uint64_t saturating_decrement(std::atomic<std::uint64_t>& counter) {
    std::uint64_t seen = counter.load();
    // A failed exchange reloads `seen`, so the zero test is repeated on the current value. On
    // success `seen` still holds the old count, hence the minus one in the return.
    while (seen > 0 && !counter.compare_exchange_weak(seen, seen - 1)) {
    }
    return seen > 0 ? seen - 1 : 0;
}

}  // namespace

ResourceMonitor::ResourceMonitor(ResourceLimits limits, const time::Clock& clock)
    : clock_(clock), limits_(limits), max_message_rate_(limits.max_message_rate_per_client) {
    QLOG_INFO(kTarget, fmt::format("Initializing resource monitor with limits: {}", to_debug_string(limits)));
}

void ResourceMonitor::update_limits(const ResourceLimits& limits) {
    QLOG_INFO(kTarget, fmt::format("Updating resource limits: {}", to_debug_string(limits)));
    std::unique_lock lock(limits_mutex_);
    limits_ = limits;
    // Stored while the exclusive lock is held, so concurrent updates cannot leave this copy
    // disagreeing with `limits_`.
    max_message_rate_.store(limits.max_message_rate_per_client, std::memory_order_relaxed);
}

ResourceLimits ResourceMonitor::limits() const {
    std::shared_lock lock(limits_mutex_);
    return limits_;
}

// The scope id counts for IPv6 alone, so an IPv4 address maps to one key whatever that field
// holds.
ResourceMonitor::IpKey ResourceMonitor::key_of(const config::SocketAddress& peer) {
    return IpKey{peer.family, peer.ip, peer.is_v6() ? peer.scope_id : 0};
}

// An instant later than `now` has age zero. This can happen when another thread stamps an entry
// after this one read the clock, and a negative age must not reach the callers' comparisons.
std::chrono::nanoseconds ResourceMonitor::age(time::MonoTime instant, time::MonoTime now) const {
    return instant > now ? std::chrono::nanoseconds::zero() : now - instant;
}

bool ResourceMonitor::check_connection(const config::SocketAddress& peer) {
    const ResourceLimits limits = this->limits();

    const std::uint64_t active = active_connections_.load();
    if (active >= limits.max_connections) {
        QLOG_WARN(kTarget, fmt::format("Connection rejected: global limit reached ({}/{})", active,
                                       limits.max_connections));
        return false;
    }

    std::uint64_t from_ip = 0;
    {
        // The lock covers just the lookup; the warning below is formatted and logged after it is
        // released.
        std::lock_guard lock(ip_mutex_);
        if (auto it = connections_per_ip_.find(key_of(peer)); it != connections_per_ip_.end()) from_ip = it->second;
    }
    if (from_ip >= limits.max_connections_per_ip) {
        QLOG_WARN(kTarget, fmt::format("Connection rejected: per-IP limit reached for {} ({}/{})", config::format_ip(peer),
                                       from_ip, limits.max_connections_per_ip));
        return false;
    }

    {
        std::lock_guard lock(times_mutex_);
        // Read under the lock, so timestamps are appended in the order they were taken and the
        // oldest stays at the front, which the pruning loop relies on.
        const time::MonoTime now = clock_.mono();
        // An admission exactly one window old still counts.
        while (!connection_times_.empty() && age(connection_times_.front(), now) > limits.rate_limit_window) {
            connection_times_.pop_front();
        }
        // Pruning comes first, so the size is the number of admissions still inside the window. A
        // connection rate of zero refuses everyone.
        if (connection_times_.size() < limits.max_connection_rate) {
            connection_times_.push_back(now);
            return true;
        }
    }
    QLOG_WARN(kTarget, fmt::format("Connection rejected: rate limit exceeded ({} conn/{}s)", limits.max_connection_rate,
                                   whole_secs(limits.rate_limit_window)));
    return false;
}

ConnectionId ResourceMonitor::register_connection(std::string_view client_id, const config::SocketAddress& peer) {
    // Ids are handed out in increasing order and not reused, so a late unregistration cannot hit a
    // newer connection.
    const ConnectionId id = next_id_.fetch_add(1);
    const std::uint64_t total = active_connections_.fetch_add(1) + 1;
    QLOG_DEBUG(kTarget, fmt::format("Connection registered: {} from {} (total: {})", client_id, config::format_ip(peer), total));
    {
        std::lock_guard lock(ip_mutex_);
        ++connections_per_ip_[key_of(peer)];
    }
    {
        UsageShard& shard = usage_.of(id);
        std::lock_guard lock(shard.mutex);
        shard.usage[id] = Usage{0, 0, clock_.mono()};
    }
    return id;
}

void ResourceMonitor::unregister_connection(ConnectionId id, std::string_view client_id,
                                            const config::SocketAddress& peer) {
    {
        UsageShard& shard = usage_.of(id);
        std::lock_guard lock(shard.mutex);
        // The usage entry acts as the token for one registration: whoever erases it goes on to
        // lower the counts, so a repeated or racing call stops here and cannot lower them twice.
        if (shard.usage.erase(id) == 0) return;
    }
    const std::uint64_t total = saturating_decrement(active_connections_);
    QLOG_DEBUG(kTarget, fmt::format("Connection unregistered: {} from {} (total: {})", client_id,
                                    config::format_ip(peer), total));
    std::lock_guard lock(ip_mutex_);
    if (auto it = connections_per_ip_.find(key_of(peer)); it != connections_per_ip_.end()) {
        // The entry goes with its last connection, so the map does not grow with addresses that
        // are no longer connected.
        if (it->second <= 1) {
            connections_per_ip_.erase(it);
        } else {
            --it->second;
        }
    }
}

bool ResourceMonitor::check_message(ConnectionId id, std::string_view client_id, std::uint64_t payload_len) {
    auto passed = [&] {
        total_messages_.fetch_add(1);
        total_bytes_.fetch_add(payload_len);
        return true;
    };
    // The lock-free read is a shortcut for the case where checks are off. Otherwise the rate is
    // read again below, together with the bandwidth and window that belong to it.
    if (max_message_rate_.load(std::memory_order_relaxed) > kPerClientChecksOffAbove) return passed();
    std::uint32_t max_rate;
    std::uint64_t max_bandwidth;
    std::chrono::nanoseconds window;
    {
        std::shared_lock lock(limits_mutex_);
        max_rate = limits_.max_message_rate_per_client;
        max_bandwidth = limits_.max_bandwidth_per_client;
        window = limits_.rate_limit_window;
    }
    if (max_rate > kPerClientChecksOffAbove) return passed();  // switched off meanwhile

    UsageShard& shard = usage_.of(id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.usage.find(id);
    // A message may still arrive after its connection was unregistered; it passes without touching
    // the totals.
    if (it == shard.usage.end()) return true;
    Usage& usage = it->second;
    const time::MonoTime now = clock_.mono();
    // The window is fixed, not sliding: it starts at registration or at the restart and is
    // replaced once it is strictly older than its length. An idle client thus starts afresh even
    // if the sweep has not run.
    if (age(usage.window_start, now) > window) {
        usage.messages = 0;
        usage.bytes = 0;
        usage.window_start = now;
    }
    if (usage.messages >= max_rate) {
        QLOG_WARN(kTarget, fmt::format("Message rejected for {}: rate limit exceeded ({} msg/{}s)", client_id,
                                       usage.messages, whole_secs(window)));
        return false;
    }
    // Written so that a huge payload length cannot wrap the sum.
    if (payload_len > max_bandwidth || usage.bytes > max_bandwidth - payload_len) {
        QLOG_WARN(kTarget, fmt::format("Message rejected for {}: bandwidth limit exceeded ({} bytes/{}s)",
                                       client_id, usage.bytes, whole_secs(window)));
        return false;
    }
    // Usage is raised once both tests have passed, so a refused message uses up none of the
    // client's allowance.
    usage.messages += 1;
    usage.bytes += payload_len;
    return passed();
}

void ResourceMonitor::reset_expired_windows() {
    const std::chrono::nanoseconds window = limits().rate_limit_window;
    // One reading of the clock serves all shards. A window restarted by a message after this
    // reading has age zero and is left alone.
    const time::MonoTime now = clock_.mono();
    for (UsageShard& shard : usage_) {
        std::lock_guard lock(shard.mutex);
        for (auto& [id, usage] : shard.usage) {
            if (age(usage.window_start, now) > window) {
                usage.messages = 0;
                usage.bytes = 0;
                usage.window_start = now;
            }
        }
    }
}

std::uint64_t ResourceMonitor::connections_from(const config::SocketAddress& peer) const {
    std::lock_guard lock(ip_mutex_);
    auto it = connections_per_ip_.find(key_of(peer));
    return it == connections_per_ip_.end() ? 0 : it->second;
}

std::size_t ResourceMonitor::tracked_addresses() const {
    std::lock_guard lock(ip_mutex_);
    return connections_per_ip_.size();
}

// Does not prune, so entries older than the window are included until a later admission check
// reaches the rate step.
std::size_t ResourceMonitor::admissions_in_window() const {
    std::lock_guard lock(times_mutex_);
    return connection_times_.size();
}

}  // namespace quenlo::broker::resource_monitor
