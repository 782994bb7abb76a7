/*
 * Builds the limits for a connection's outbound channel and its in-flight window; both weigh
 * messages alike and recognise kept read blocks through the same function.
 */
#include "broker/client_handler/channel_outbox.hpp"

#include "codec/compact.hpp"

namespace quenlo::broker::client_handler {
namespace {

const void* kept_block(const router::OutgoingMessage& m) { return m.body ? codec::pinned_block(*m.body) : nullptr; }

// Requires a body. Only the copy's body is replaced, so m still refers to its old block.
router::OutgoingMessage own_copy(const router::OutgoingMessage& m) {
    router::OutgoingMessage copy = m;
    copy.body = router::rebody(*m.body, codec::compacted(*m.body));
    return copy;
}

}  // namespace

OutboundChannel::ByteBound channel_bound(const ChannelBytes& bytes) {
    OutboundChannel::ByteBound bound;
    bound.weigh = [](const router::OutgoingMessage& m) { return router::message_bytes(m); };
    bound.limit = bytes.limit;
    bound.shared = bytes.shared;
    bound.own = bytes.own;
    bound.keeps = &kept_block;
    return bound;
}

session::OutboundWindow<router::OutgoingMessage>::ByteBound in_flight_bound(const ChannelBytes& bytes) {
    session::OutboundWindow<router::OutgoingMessage>::ByteBound bound;
    bound.weigh = &router::message_bytes;
    bound.limit = bytes.limit;
    bound.keeps = &kept_block;
    // A copying function here, whereas the channel bound's own is a byte count.
    bound.own = &own_copy;
    return bound;
}

std::shared_ptr<BacklogHold> make_backlog_hold(std::size_t limit, std::size_t own) {
    // QoS 0 stays out of the count. With the defaults, a channel holding 600 QoS 1 messages adds
    // 600 - 512 = 88 to the shared total.
    return std::make_shared<BacklogHold>(
        limit, own, [](const router::OutgoingMessage& m) { return m.qos != codec::QoS::AtMostOnce; });
}

}  // namespace quenlo::broker::client_handler
