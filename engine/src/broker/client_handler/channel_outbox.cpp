#include "broker/client_handler/channel_outbox.hpp"

#include "codec/compact.hpp"

namespace quenlo::broker::client_handler {

OutboundChannel::ByteBound channel_bound(const ChannelBytes& bytes) {
    OutboundChannel::ByteBound bound;
    bound.weigh = [](const router::OutgoingMessage& m) { return router::message_bytes(m); };
    bound.limit = bytes.limit;
    bound.shared = bytes.shared;
    bound.own = bytes.own;
    bound.keeps = [](const router::OutgoingMessage& m) { return m.body ? codec::pinned_block(*m.body) : nullptr; };
    return bound;
}

std::shared_ptr<BacklogHold> make_backlog_hold(std::size_t limit, std::size_t own) {
    return std::make_shared<BacklogHold>(
        limit, own, [](const router::OutgoingMessage& m) { return m.qos != codec::QoS::AtMostOnce; });
}

}  // namespace quenlo::broker::client_handler
