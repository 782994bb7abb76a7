#pragma once
// The sending end of one connection's bounded outbound channel, as the router
// sees it. The connection task owns the channel; the router only ever tries a
// send that does not wait. A QoS 1 or 2 copy that finds the channel full is
// pushed past its capacity instead of being parked or lost, and the router
// names the subscriber to the caller, whose publisher then holds back until
// the channel has drained (ChannelOutbox): a slow subscriber slows its
// publishers rather than making the broker drop what it acknowledged.
//
// Thread safety: try_send may be called from any thread at any time.

#include <cstdint>
#include <memory>
#include <vector>

#include "broker/router/outbound_rate.hpp"

namespace quenlo::broker::router {

struct OutgoingMessage;

// Pinning: the subscriber is backed up and the message keeps alive a read
// block much larger than itself; sent again with its bytes in buffers of
// their own, it is taken.
enum class SendResult { Sent, Full, Closed, Pinning };

// Identifies one registration of a client identifier, so that a connection
// that was taken over cannot unregister its successor.
using RegistrationId = std::uint64_t;

class ClientOutbox {
public:
    virtual ~ClientOutbox() = default;
    // Puts the message into the channel when there is room; never waits.
    // On Full, Closed or Pinning the message is left unchanged for the caller.
    virtual SendResult try_send(OutgoingMessage& message) = 0;
    // For a QoS 1 or 2 message after a Full try_send: queues it past the
    // channel's capacity (Sent), or refuses (Full) when the subscriber has
    // stopped draining, so the message takes the offline path.
    virtual SendResult send_past_capacity(OutgoingMessage& message) {
        (void)message;
        return SendResult::Full;
    }

    // A newer connection registered the same client identifier: the
    // connection behind this outbox should leave. Called once, by the router,
    // with no lock held.
    virtual void take_over() {}

    // The client's outbound rate window, restarted when the outbox is
    // registered, and the registration it belongs to: kept here rather than
    // beside it so that a connection's registration is one object. The
    // registration is read and written only under the registry's lock.
    OutboundRateState& rate() { return rate_; }
    RegistrationId registration() const { return registration_; }
    void set_registration(RegistrationId id) { registration_ = id; }

    // The connection is another broker's bridge: what came in over a bridge
    // is not sent on to it. Set before the outbox is registered.
    bool bridge_peer() const { return bridge_peer_; }
    void set_bridge_peer(bool peer) { bridge_peer_ = peer; }

private:
    OutboundRateState rate_;
    RegistrationId registration_ = 0;
    bool bridge_peer_ = false;
};

// The subscribers that took a message past their channel's capacity while
// one message was routed: the publisher should wait for them.
using SlowSubscribers = std::vector<std::shared_ptr<ClientOutbox>>;

}  // namespace quenlo::broker::router
