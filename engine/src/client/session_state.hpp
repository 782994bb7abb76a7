#pragma once
// What the client remembers of its MQTT session: the filters it subscribed to,
// its outgoing QoS 1/2 messages until they are acknowledged, the identifiers of
// its outgoing QoS 2 messages between PUBREC and PUBCOMP, the identifiers of
// incoming QoS 2 messages between PUBLISH and PUBREL, and the inbound flow
// control that holds the server to our Receive Maximum. Memory only.
//
// The two QoS 2 directions are kept apart: the server's identifiers and ours
// are separate spaces, and an incoming message must not end an outgoing one.
//
//   state.store_unacked_publish(publish);        // before it is written
//   state.remove_unacked_publish(id);            // its PUBACK, PUBREC or time-out
//   if (state.begin_incoming_qos2(id)) deliver(); // false: a retransmission
//   state.end_incoming_qos2(id);                 // its PUBREL
//
// Every change (adding or removing what it holds) also stamps the session's
// last activity; reads do not.
//
// Thread safety: every member may be called from any thread; one short mutex,
// never held across a wait.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "client/connect_options.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::client {

// Inbound QoS 1/2 messages in flight, at most `limit` at once.
class FlowControl {
public:
    explicit FlowControl(std::uint16_t limit = 65535) : limit_(limit) {}

    void set_limit(std::uint16_t limit);
    std::uint16_t limit() const;
    // "Receive maximum exceeded" when `limit` identifiers are in flight; an
    // identifier already in flight does not count twice.
    Result<void> register_inbound(std::uint16_t id);
    void release_inbound(std::uint16_t id);
    std::size_t in_flight() const;

private:
    mutable std::mutex mutex_;
    std::set<std::uint16_t> in_flight_;
    std::uint16_t limit_;
};

class SessionState {
public:
    SessionState(std::string client_id, SessionLimits limits, bool clean_start);

    const std::string& client_id() const { return client_id_; }
    bool clean_start() const { return clean_start_; }
    const SessionLimits& session_limits() const { return limits_; }
    FlowControl& flow_control() { return flow_control_; }

    // Monotonic instants: when the session was made, and when it last changed.
    std::chrono::steady_clock::time_point created_at() const { return created_at_; }
    std::chrono::steady_clock::time_point last_activity() const;
    void touch();

    // "Invalid topic filter: <filter>" for a filter the codec refuses (after
    // the "$share/group/" prefix); the same filter again replaces its options.
    Result<void> add_subscription(const std::string& filter, codec::SubscriptionOptions options);
    void remove_subscription(const std::string& filter);
    std::optional<codec::SubscriptionOptions> subscription(const std::string& filter) const;
    std::size_t subscription_count() const;

    // "Protocol error: PUBLISH packet missing packet ID" without one.
    Result<void> store_unacked_publish(codec::PublishPacket publish);
    void remove_unacked_publish(std::uint16_t id);
    // Removes and returns the stored message (none when not stored).
    std::optional<codec::PublishPacket> take_unacked_publish(std::uint16_t id);
    bool has_unacked_publish(std::uint16_t id) const;
    std::size_t unacked_count() const;

    // Outgoing QoS 2 between our PUBREL and the server's PUBCOMP.
    void store_pubrel_pending(std::uint16_t id);
    void remove_pubrel_pending(std::uint16_t id);
    bool has_pubrel_pending(std::uint16_t id) const;

    // Incoming QoS 2: true when the identifier was not in flight (a new
    // message to deliver), false for a retransmission.
    bool begin_incoming_qos2(std::uint16_t id);
    // PUBREL: true when the identifier was in flight.
    bool end_incoming_qos2(std::uint16_t id);
    bool has_incoming_qos2(std::uint16_t id) const;

private:
    // The lock for a change, with the change's instant stamped.
    std::unique_lock<std::mutex> changing();

    const std::string client_id_;
    const SessionLimits limits_;
    const bool clean_start_;
    const std::chrono::steady_clock::time_point created_at_ = std::chrono::steady_clock::now();

    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point last_activity_ = created_at_;
    std::map<std::string, codec::SubscriptionOptions> subscriptions_;
    std::unordered_map<std::uint16_t, codec::PublishPacket> unacked_;
    std::set<std::uint16_t> pubrel_pending_;
    std::set<std::uint16_t> incoming_qos2_;
    FlowControl flow_control_;
};

}  // namespace quenlo::client
