#include "broker/client_handler/channel_outbox.hpp"

#include "codec/compact.hpp"

namespace quenlo::broker::client_handler {

OutboundChannel::ByteBound channel_bound(const ChannelBytes& bytes) {
    static const auto process_budget = std::make_shared<runtime::ByteBudget>(kAllChannelsBytes);
    OutboundChannel::ByteBound bound;
    bound.weigh = [](const router::OutgoingMessage& m) { return router::message_bytes(m); };
    bound.limit = bytes.limit;
    bound.shared = bytes.shared ? bytes.shared : process_budget;
    bound.own = bytes.own;
    bound.keeps = [](const router::OutgoingMessage& m) { return m.body ? codec::pinned_block(*m.body) : nullptr; };
    return bound;
}

std::shared_ptr<BacklogHold> make_backlog_hold(std::size_t limit, std::size_t own) {
    return std::make_shared<BacklogHold>(
        limit, own, [](const router::OutgoingMessage& m) { return m.qos != codec::QoS::AtMostOnce; });
}

std::shared_ptr<BacklogHold> backlog_hold(std::shared_ptr<BacklogHold> hold) {
    static const std::shared_ptr<BacklogHold> process_hold = make_backlog_hold();
    return hold ? std::move(hold) : process_hold;
}

}  // namespace quenlo::broker::client_handler
