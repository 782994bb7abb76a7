#include "broker/server/connection_context.hpp"

#include "broker/client_handler/client_handler.hpp"
#include "runtime/worker_contexts.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>

namespace quenlo::broker::server {
namespace {

// The context of the connections admitted under one configuration and
// provider: replaced when either changes, shared until then, where each
// connection would keep a copy of its own.
class SharedHandlerContext {
public:
    std::shared_ptr<const client_handler::HandlerContext> get(ConnectionContext ctx) {
        std::lock_guard lock(mutex_);
        if (!current_ || current_->config != ctx.config || current_->auth != ctx.auth || current_->router != ctx.router ||
            current_->storage != ctx.storage || current_->stats != ctx.stats || current_->monitor != ctx.monitor ||
            current_->shutdown != ctx.shutdown || current_->delayed_wills != ctx.delayed_wills ||
            current_->session_holds != ctx.session_holds || current_->session_expiry != ctx.session_expiry ||
            current_->connect_timeout != ctx.connect_timeout || current_->clock != ctx.clock ||
            current_->channel_bytes.shared != ctx.channel_bytes.shared || current_->backlog_hold != ctx.backlog_hold) {
            current_ = std::make_shared<const ConnectionContext>(std::move(ctx));
        }
        return current_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<const client_handler::HandlerContext> current_;
};

// A connection's handler and its end, in one allocation: the handler calls
// its `done` while it lives, so the end need not be kept apart.
struct ServedConnection {
    ServedConnection(transport::Transport transport, config::SocketAddress peer,
                     std::shared_ptr<const client_handler::HandlerContext> context, ConnectionEnd connection_end)
        : end(std::move(connection_end)), handler(std::move(transport), peer, std::move(context)) {}

    ConnectionEnd end;  // destroyed after the handler, as when the handler held it
    client_handler::ClientHandler handler;
};

// Starts the handler on the worker context the connection task runs on
// (without the task's strand: one thread runs that context) and returns: the
// connection then goes on without the task, and the broker's tracker holds it
// (through its abort) until it ends.
boost::asio::awaitable<void> serve_with_handler(transport::Transport transport, config::SocketAddress peer,
                                                std::shared_ptr<const client_handler::HandlerContext> context,
                                                ConnectionEnd end) {
    auto served = std::make_shared<ServedConnection>(std::move(transport), peer, std::move(context), std::move(end));
    std::shared_ptr<client_handler::ClientHandler> handler(served, &served->handler);
    served->end.on_abort([handler] { client_handler::ClientHandler::abort(handler); });
    const boost::asio::any_io_executor task_strand = co_await boost::asio::this_coro::executor;
    client_handler::ClientHandler::launch(
        std::move(handler), runtime::context_executor(task_strand),
        [end = &served->end](Result<void> outcome) { std::move(*end).finish(outcome); });
}

}  // namespace

ServeConnection client_handler_service() {
    return [contexts = std::make_shared<SharedHandlerContext>()](transport::Transport transport,
                                                                 config::SocketAddress peer, ConnectionContext ctx,
                                                                 ConnectionEnd end) {
        return serve_with_handler(std::move(transport), peer, contexts->get(std::move(ctx)), std::move(end));
    };
}

}  // namespace quenlo::broker::server
