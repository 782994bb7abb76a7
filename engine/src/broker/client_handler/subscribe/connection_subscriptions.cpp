// The connection's side of SUBSCRIBE and UNSUBSCRIBE: the handlers of this
// folder get the connection's state as plain inputs and hand back the packet
// to write; the connection appends it to its writer, or returns it as the
// Failure's answer when the handling ends the connection.

#include "broker/client_handler/client_handler.hpp"

#include "broker/client_handler/subscribe/subscribe_handlers.hpp"

namespace quenlo::broker::client_handler {
namespace {
namespace asio = boost::asio;
}  // namespace

subscribe::SubscriptionContext ClientHandler::subscription_context() {
    return subscribe::SubscriptionContext{*client_id_,
                                          user_id_,
                                          version_,
                                          request_problem_information_,
                                          std::nullopt,
                                          *ctx_->config,
                                          *ctx_->router,
                                          *ctx_->auth,
                                          ctx_->storage,
                                          session_ ? &session_ : nullptr,
                                          busy().replays};
}

asio::awaitable<Handled> ClientHandler::apply_outcome(subscribe::HandlerOutcome outcome) {
    if (outcome.end) {
        if (outcome.write) co_return Failure(std::move(*outcome.end), std::move(*outcome.write));
        co_return Failure(std::move(*outcome.end));
    }
    if (outcome.write) {
        if (auto r = writer().append(*outcome.write); !r) co_return Failure(r.error());
    }
    co_return Handled{};
}

asio::awaitable<Handled> ClientHandler::handle_subscribe(codec::SubscribePacket packet) {
    auto sctx = subscription_context();
    subscribe::HandlerOutcome outcome = co_await subscribe::handle_subscribe(sctx, packet);
    co_return co_await apply_outcome(std::move(outcome));
}

asio::awaitable<Handled> ClientHandler::handle_unsubscribe(codec::UnsubscribePacket packet) {
    auto sctx = subscription_context();
    subscribe::HandlerOutcome outcome = co_await subscribe::handle_unsubscribe(sctx, packet);
    co_return co_await apply_outcome(std::move(outcome));
}

}  // namespace quenlo::broker::client_handler
