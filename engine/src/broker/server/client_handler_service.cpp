#include "broker/server/connection_context.hpp"

#include "broker/client_handler/client_handler.hpp"

namespace quenlo::broker::server {
namespace {

// A plain function, not a coroutine: the handler's own task is the
// connection's, without a frame of this one around it for its whole life.
boost::asio::awaitable<Result<void>> serve_with_handler(transport::BrokerTransport transport, config::SocketAddress peer,
                                                        ConnectionContext ctx) {
    client_handler::HandlerContext context{.config = std::move(ctx.config),
                                           .router = std::move(ctx.router),
                                           .auth = std::move(ctx.auth),
                                           .storage = std::move(ctx.storage),
                                           .stats = std::move(ctx.stats),
                                           .monitor = std::move(ctx.monitor),
                                           .shutdown = std::move(ctx.shutdown)};
    auto handler = std::make_unique<client_handler::ClientHandler>(std::move(transport), peer, std::move(context));
    return client_handler::ClientHandler::run(std::move(handler));
}

}  // namespace

ServeConnection client_handler_service() {
    return [](transport::BrokerTransport transport, config::SocketAddress peer, ConnectionContext ctx) {
        return serve_with_handler(std::move(transport), peer, std::move(ctx));
    };
}

}  // namespace quenlo::broker::server
