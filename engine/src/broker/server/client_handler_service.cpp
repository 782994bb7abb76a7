#include "broker/server/connection_context.hpp"

#include "broker/client_handler/client_handler.hpp"
#include "runtime/worker_contexts.hpp"

#include <boost/asio/this_coro.hpp>

namespace quenlo::broker::server {
namespace {

// Starts the handler on the worker context the connection task runs on
// (without the task's strand: one thread runs that context) and returns: the
// connection then goes on without the task, and the broker's tracker holds it
// (through its abort) until it ends.
boost::asio::awaitable<void> serve_with_handler(transport::BrokerTransport transport, config::SocketAddress peer,
                                                ConnectionContext ctx, ConnectionEnd end) {
    client_handler::HandlerContext context{.config = std::move(ctx.config),
                                           .router = std::move(ctx.router),
                                           .auth = std::move(ctx.auth),
                                           .storage = std::move(ctx.storage),
                                           .stats = std::move(ctx.stats),
                                           .monitor = std::move(ctx.monitor),
                                           .shutdown = std::move(ctx.shutdown)};
    auto handler = std::make_shared<client_handler::ClientHandler>(std::move(transport), peer, std::move(context));
    end.on_abort([handler] { client_handler::ClientHandler::abort(handler); });
    const boost::asio::any_io_executor task_strand = co_await boost::asio::this_coro::executor;
    client_handler::ClientHandler::launch(
        std::move(handler), runtime::context_executor(task_strand),
        [end = std::move(end)](Result<void> outcome) mutable { std::move(end).finish(outcome); });
}

}  // namespace

ServeConnection client_handler_service() {
    return [](transport::BrokerTransport transport, config::SocketAddress peer, ConnectionContext ctx,
              ConnectionEnd end) { return serve_with_handler(std::move(transport), peer, std::move(ctx), std::move(end)); };
}

}  // namespace quenlo::broker::server
