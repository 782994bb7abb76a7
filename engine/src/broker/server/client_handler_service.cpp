#include "broker/server/connection_context.hpp"

#include "broker/client_handler/client_handler.hpp"

namespace quenlo::broker::server {
namespace {

boost::asio::awaitable<Result<void>> serve_with_handler(transport::BrokerTransport transport, config::SocketAddress peer,
                                                        ConnectionContext ctx) {
    client_handler::HandlerContext context{ctx.config,  ctx.router,  ctx.auth,          ctx.storage,
                                           ctx.stats,   ctx.monitor, std::move(ctx.shutdown), nullptr};
    auto handler = std::make_unique<client_handler::ClientHandler>(std::move(transport), peer, std::move(context));
    Result<void> result = co_await client_handler::ClientHandler::run(std::move(handler));
    co_return result;
}

}  // namespace

ServeConnection client_handler_service() {
    return [](transport::BrokerTransport transport, config::SocketAddress peer, ConnectionContext ctx) {
        return serve_with_handler(std::move(transport), peer, std::move(ctx));
    };
}

}  // namespace quenlo::broker::server
