#pragma once
// The sending end of a connection's bounded outbound channel, as the router's
// ClientOutbox. The connection task creates its channel, keeps the receiver,
// and registers this with the router; the channel closes once the router and
// every other holder have let go of it.
//
//   auto [tx, rx] = runtime::Channel<router::OutgoingMessage>::create(config.client_channel_capacity);
//   router.register_client(client_id, std::make_shared<ChannelOutbox>(tx), on_takeover);

#include "broker/router/client_outbox.hpp"
#include "broker/router/outgoing_message.hpp"
#include "runtime/channel.hpp"

namespace quenlo::broker::client_handler {

class ChannelOutbox final : public router::ClientOutbox {
public:
    using Sender = runtime::Channel<router::OutgoingMessage>::Sender;

    explicit ChannelOutbox(Sender sender) : sender_(std::move(sender)) {}

    router::SendResult try_send(router::OutgoingMessage& message) override {
        switch (sender_.try_send(std::move(message))) {  // moved from only when Sent
            case runtime::TrySend::Sent: return router::SendResult::Sent;
            case runtime::TrySend::Full: return router::SendResult::Full;
            case runtime::TrySend::Closed: break;
        }
        return router::SendResult::Closed;
    }

    const Sender& sender() const { return sender_; }

private:
    Sender sender_;
};

}  // namespace quenlo::broker::client_handler
