#pragma once
// One PUBLISH queued for one client: the element of every client's outbound
// channel. The message body (topic, payload, properties) is allocated once
// per routed message and shared by every subscriber's copy, the retained
// store and storage; what differs per subscriber is the small record around
// it. The outbound writer encodes `body` with these fields in place of the
// body's own.
//
//   OutgoingMessage m{body, QoS::AtLeastOnce, /*retain*/ false, ProtocolVersion::V5, 7, std::nullopt};
//   m.to_publish();   // body's topic/payload/properties + Subscription Identifier 7, QoS 1
//
// The copy carries no packet identifier (the subscriber's own outbound flow
// assigns one) and no Topic Alias of the publisher.
//
// A body that carries a Message Expiry Interval knows when it expires, from
// the moment it was made: a copy that waits in the broker (for the client's
// quota, in its channel, behind the outbound rate) is not sent once that has
// passed, and goes out with what remains of the interval [MQTT-3.3.2-5]
// [MQTT-3.3.2-6]. A body without one costs nothing of this.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "broker/storage/stored_time.hpp"
#include "codec/packet.hpp"
#include "codec/qos.hpp"

namespace quenlo::broker::router {

struct RoutedBody : codec::PublishPacket {
    static constexpr storage::SystemTime kNever = storage::SystemTime::max();

    RoutedBody(codec::PublishPacket&& publish, storage::SystemTime expires)
        : codec::PublishPacket(std::move(publish)), expires_at(expires) {}

    // When the message expires; kNever without a Message Expiry Interval (a
    // time rather than an optional one: the body stays in the allocator's
    // size class of a plain PUBLISH).
    storage::SystemTime expires_at = kNever;

    bool expires() const { return expires_at != kNever; }
    // What remains of the interval at `now`, in whole seconds rounded up (a
    // message sent at once keeps the interval it came with); none once the
    // message has expired, or when it has no interval.
    std::optional<std::uint32_t> interval_left(storage::SystemTime now) const;
};

struct OutgoingMessage {
    std::shared_ptr<const RoutedBody> body;
    codec::QoS qos = codec::QoS::AtMostOnce;
    bool retain = false;
    codec::ProtocolVersion protocol_version = codec::ProtocolVersion::V5;
    // Added to the body's properties for this subscriber.
    std::optional<std::uint32_t> subscription_id;
    // The flow of the subscription the message was delivered for; absent for
    // the fast path and for messages from the session's stored queue.
    std::optional<std::uint64_t> flow_id;
    // The packet identifier of an earlier delivery of this message to this
    // client that was never acknowledged (the connection ended first): the
    // client may have seen it, so it goes out again with DUP set.
    std::optional<std::uint16_t> sent_as;
    // The body's value bytes (message_bytes), when the router has weighed
    // the body once for all its copies; 0: weighed when asked.
    std::uint32_t bytes = 0;

    // A message that is delivered as the given PUBLISH is (queued and
    // retained messages): QoS and retain flag taken from it.
    static OutgoingMessage from_publish(codec::PublishPacket publish, codec::ProtocolVersion version);

    // The PUBLISH as this subscriber receives it: the body's topic, payload
    // and properties (plus the Subscription Identifier; the Message Expiry
    // Interval what remains of it), this copy's QoS and retain flag, DUP only
    // for a message sent before (`sent_as`), no packet identifier.
    // `now` (the system clock when null) is read only for a body that expires.
    codec::PublishPacket to_publish(const storage::NowFn* now = nullptr) const;
};

// The bytes of the body's values, which every queued copy counts although
// they share the body (the count bound covers the records around them).
std::size_t message_bytes(const OutgoingMessage& message);

// The shared body of a routed message: the PUBLISH without the publisher's
// packet identifier, DUP flag, Topic Alias and Subscription Identifiers, and
// when it expires (read from `now`, the system clock when null, only for a
// PUBLISH with a Message Expiry Interval).
std::shared_ptr<const RoutedBody> make_routed_body(codec::PublishPacket publish, const storage::NowFn* now = nullptr);
// The same message in another body: what it expires with is kept.
std::shared_ptr<const RoutedBody> rebody(const RoutedBody& like, codec::PublishPacket publish);

}  // namespace quenlo::broker::router
