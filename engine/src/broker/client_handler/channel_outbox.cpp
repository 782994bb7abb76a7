#include "broker/client_handler/channel_outbox.hpp"

namespace quenlo::broker::client_handler {

OutboundChannel::ByteBound channel_bound(const ChannelBytes& bytes) {
    static const auto process_budget = std::make_shared<runtime::ByteBudget>(kAllChannelsBytes);
    OutboundChannel::ByteBound bound;
    bound.weigh = [](const router::OutgoingMessage& m) { return router::message_bytes(m); };
    bound.limit = bytes.limit;
    bound.shared = bytes.shared ? bytes.shared : process_budget;
    bound.own = bytes.own;
    return bound;
}

}  // namespace quenlo::broker::client_handler
