// The connection's side of SUBSCRIBE and UNSUBSCRIBE: the handlers of this
// folder get the connection's state as plain inputs and hand back the
// outcome, which the service loop applies as any handler's.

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

asio::awaitable<Outcome> ClientHandler::handle_subscribe(codec::SubscribePacket packet) {
    auto sctx = subscription_context();
    co_return co_await subscribe::handle_subscribe(sctx, packet);
}

asio::awaitable<Outcome> ClientHandler::handle_unsubscribe(codec::UnsubscribePacket packet) {
    auto sctx = subscription_context();
    co_return co_await subscribe::handle_unsubscribe(sctx, packet);
}

}  // namespace quenlo::broker::client_handler
