#pragma once
// What the client remembers of its MQTT session: the filters it subscribed to,
// the identifiers of incoming QoS 2 messages between PUBLISH and PUBREL, and
// the inbound flow control that holds the server to our Receive Maximum.
// Memory only. Our own QoS 1/2 messages in flight, and the identifiers of
// those between PUBREC and PUBCOMP, are the client's outgoing window
// (direct/client_state.hpp): the server's identifiers and ours are separate
// spaces, and an incoming message must not end an outgoing one.
//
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
    std::set<std::uint16_t> incoming_qos2_;
    FlowControl flow_control_;
};

}  // namespace quenlo::client
