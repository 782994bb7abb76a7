/*
 * Counts clients and traffic with atomic updates and no lock, so a reader may see one counter
 * moved and its partner not yet.
 */
#include "broker/stats/broker_stats.hpp"

namespace quenlo::broker::stats {

std::shared_ptr<BrokerStats> BrokerStats::create(const time::Clock& clock) {
    return std::make_shared<BrokerStats>(clock.unix_secs());
}

void BrokerStats::on_client_connected() {
    const std::uint64_t now = clients_connected.fetch_add(1) + 1;
    clients_total.fetch_add(1);
    // A failed exchange reloads seen, so the loop ends once this count is stored or another thread
    // has stored one at least as high.
    std::uint64_t seen = clients_maximum.load();
    while (seen < now && !clients_maximum.compare_exchange_weak(seen, now)) {
    }
}

void BrokerStats::on_client_disconnected() {
    // A plain subtraction at 0 would wrap to 2^64-1, so the exchange is tried just while the count
    // is above 0.
    std::uint64_t seen = clients_connected.load();
    while (seen > 0 && !clients_connected.compare_exchange_weak(seen, seen - 1)) {
    }
}

void BrokerStats::on_publish_sent(std::uint64_t payload_len) {
    messages_sent.fetch_add(1);
    publish_sent.fetch_add(1);
    bytes_sent.fetch_add(payload_len);
}

void BrokerStats::on_publish_received(std::uint64_t payload_len) {
    messages_received.fetch_add(1);
    publish_received.fetch_add(1);
    bytes_received.fetch_add(payload_len);
}

std::uint64_t broker_uptime_secs(const BrokerStats& stats, const time::Clock& clock) {
    const std::uint64_t now = clock.unix_secs();
    return now < stats.start_time ? 0 : now - stats.start_time;
}

}  // namespace quenlo::broker::stats
