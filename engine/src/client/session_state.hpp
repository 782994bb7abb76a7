#pragma once
// What the client remembers of its MQTT session: the filters it subscribed
// to. Memory only. Our own QoS 1/2 messages in flight, and the identifiers of
// those between PUBREC and PUBCOMP, are the client's outgoing window, and
// those an ended connection left there are held until a later connection
// sends them again (direct/resume.hpp); the server's QoS 2 messages between
// PUBLISH and PUBREL, held to our Receive Maximum, are its received window
// (all in direct/client_state.hpp, under the client's lock).
//
// Every change (adding or removing what it holds) also stamps the session's
// last activity; reads do not.
//
// Thread safety: every member may be called from any thread; one short mutex,
// never held across a wait.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "client/connect_options.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::client {

class SessionState {
public:
    SessionState(std::string client_id, SessionLimits limits, bool clean_start);

    const std::string& client_id() const { return client_id_; }
    bool clean_start() const { return clean_start_; }
    const SessionLimits& session_limits() const { return limits_; }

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
};

}  // namespace quenlo::client
