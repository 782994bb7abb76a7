/*
 * Builds queued, inflight and retained records with fixed contents, so that a test spells out only
 * the fields it is about. The default times all fall on the second at which TestClock starts, so a
 * record is of age zero until the test advances the clock.
 */
#pragma once
// Small record builders for the storage tests. Test-only helper.

#include <string>
#include <vector>

#include "broker/storage/client_session.hpp"
#include "broker/storage/inflight_message.hpp"
#include "broker/storage/queued_message.hpp"
#include "broker/storage/retained_message.hpp"

namespace quenlo::broker::storage::testing {

inline const SystemTime kT0 = SystemTime(std::chrono::seconds(1'700'000'000));

// A wall clock the test moves by hand.
struct TestClock {
    SystemTime now = kT0;
    // The function reads the clock through this at each call, so later advances reach code that
    // already has it. The clock must outlive the function, and a copied clock does not redirect
    // it.
    NowFn fn() {
        return [this] { return now; };
    }
    // The cast cuts the step to the system clock's own tick, which may be coarser than a
    // nanosecond.
    void advance(std::chrono::nanoseconds d) { now += std::chrono::duration_cast<SystemTime::duration>(d); }
};

inline QueuedMessage queued(std::string client, std::string topic, std::uint64_t queued_at = 1'700'000'000,
                            std::optional<std::uint32_t> expiry = std::nullopt) {
    QueuedMessage m;
    m.client_id = std::move(client);
    m.topic = std::move(topic);
    m.payload = {1, 2, 3};
    m.qos = QoS::AtLeastOnce;
    m.queued_at_secs = queued_at;
    m.message_expiry_interval = expiry;
    // Comes after the queue time and the interval are set, since the expiry instant is not itself
    // a stored field.
    m.restore_expiry();
    return m;
}

// The deadline is an absolute second here, while the other two builders take an interval. Both
// directions get the same phase, so a test that needs another one sets it afterwards.
inline InflightMessage inflight(std::string client, std::uint16_t packet_id, InflightDirection dir,
                                std::optional<std::uint64_t> expires_at_secs = std::nullopt) {
    InflightMessage m;
    m.client_id = std::move(client);
    m.packet_id = packet_id;
    m.direction = dir;
    m.phase = InflightPhase::AwaitingPubrec;
    m.topic = "t/" + std::to_string(packet_id);
    m.payload = {7};
    m.qos = QoS::ExactlyOnce;
    m.stored_at_secs = 1'700'000'000;
    m.expires_at_secs = expires_at_secs;
    return m;
}

inline RetainedMessage retained(std::string topic, std::uint64_t stored_at = 1'700'000'000,
                                std::optional<std::uint32_t> expiry = std::nullopt) {
    RetainedMessage m;
    m.topic = std::move(topic);
    m.payload = {104, 105};
    m.qos = QoS::AtLeastOnce;
    m.stored_at_secs = stored_at;
    m.message_expiry_interval = expiry;
    m.restore_expiry();
    return m;
}

// The topics of queued messages, in order.
inline std::vector<std::string> topics(const std::vector<QueuedMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.topic);
    return out;
}
// The same of a queue read in two steps (message with its file name).
inline std::vector<std::string> topics(const std::vector<std::pair<std::string, QueuedMessage>>& ms) {
    // Drops the file names and keeps order and duplicates, so either way of reading a queue can be
    // compared with the same list.
    std::vector<std::string> out;
    for (const auto& [name, m] : ms) out.push_back(m.topic);
    return out;
}

}  // namespace quenlo::broker::storage::testing
