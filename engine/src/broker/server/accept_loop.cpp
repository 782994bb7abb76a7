#include "broker/server/accept_loop.hpp"

#include "broker/binding/bind_listeners.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/server/log_target.hpp"
#include "codec/normal_disconnect.hpp"
#include "error/display_text_rule.hpp"
#include "log/log.hpp"
#include "runtime/detail/task_strand.hpp"
#include "runtime/retry_pause.hpp"
#include "runtime/worker_contexts.hpp"
#include "transport/tcp/tcp_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using transport::tcp::ContextSocket;

std::string fill(std::string_view templ, std::string_view value) { return fmt::format(fmt::runtime(templ), value); }

void log_handler_end(ListenerKind kind, const Result<void>& result) {
    if (result) return;
    const ListenerTexts& texts = texts_of(kind);
    const std::string text = result.error().to_string();
    if (kind == ListenerKind::WebSocketTls) {
        // This kind judges by the display text alone.
        if (display_says_connection_closed(result.error())) {
            QLOG_INFO(kTarget, fill(texts.handler_finished, text));
        } else {
            QLOG_WARN(kTarget, fill(texts.handler_error, text));
        }
        return;
    }
    if (codec::is_normal_disconnect(result.error())) {
        QLOG_DEBUG(kTarget, std::string(texts.handler_finished));
    } else {
        QLOG_WARN(kTarget, fill(texts.handler_error, text));
    }
}

// What the connections of one listener share. Each connection task holds it,
// so a handshake may outlive the accept loop that admitted it.
struct ListenerShared {
    ListenerKind kind;
    Handshake handshake;
    AcceptContext ctx;
};

// The handshake, in a coroutine of its own so that what it needed is gone
// while the connection is served. Nothing when it failed or the broker stopped.
asio::awaitable<std::optional<transport::Transport>> handshake_connection(ContextSocket socket,
                                                                                config::SocketAddress peer,
                                                                                const ListenerShared& listener) {
    const AcceptContext& ctx = listener.ctx;
    // The socket stays on the plain executor of the worker context it was
    // accepted onto, with its timers and the handshake's time limit: one
    // thread runs that context, so nothing of the connection runs twice at
    // once, and nothing of it keeps this task's strand alive.
    const std::string peer_text = config::format_socket_address(peer);
    auto transport = co_await listener.handshake(std::move(socket), peer_text, ctx.handshake_time_limit);
    if (!transport) {
        QLOG_ERROR(kTarget, fmt::format("{}: {}", transport.error().stage, transport.error().error.to_string()));
        co_return std::nullopt;
    }
    if (ctx.shutdown.is_triggered()) {
        // Stopped during the handshake: no CONNECT was read, nobody to tell.
        transport->close();
        co_return std::nullopt;
    }
    co_return std::move(*transport);
}

// Not a coroutine: the connection's context goes to the handler instead of
// staying in the connection task's frame.
asio::awaitable<void> serve_handshaken(transport::Transport transport, config::SocketAddress peer,
                                       const ListenerShared& listener, ConnectionTracker::Guard guard) {
    const AcceptContext& ctx = listener.ctx;
    ConnectionContext connection{.config = ctx.config_rx.get(),
                                 .router = ctx.router,
                                 .auth = ctx.auth_rx.get(),
                                 .storage = ctx.storage,
                                 .stats = ctx.stats,
                                 .monitor = ctx.monitor,
                                 .shutdown = ctx.shutdown,
                                 .delayed_wills = ctx.delayed_wills,
                                 .session_holds = ctx.session_holds,
                                 .session_expiry = ctx.session_expiry,
                                 .channel_bytes = {.shared = ctx.channel_budget},
                                 .backlog_hold = ctx.backlog_hold};
    ConnectionEnd end(std::move(guard), [kind = listener.kind](const Result<void>& r) { log_handler_end(kind, r); });
    return ctx.serve(std::move(transport), peer, std::move(connection), std::move(end));
}

// The connection's task: the handshake, then the start of its service, which
// may go on after the task (see ConnectionEnd).
asio::awaitable<void> run_connection(ContextSocket accepted, config::SocketAddress peer,
                                     std::shared_ptr<const ListenerShared> listener, ConnectionTracker::Guard guard) {
    auto transport = co_await handshake_connection(std::move(accepted), peer, *listener);
    if (!transport) co_return;
    co_await serve_handshaken(std::move(*transport), peer, *listener, std::move(guard));
}

// Admits one accepted socket, from the peer address its accept gave: the
// resource monitor's check, then its own connection task on the worker
// context the socket was accepted onto.
void admit(ContextSocket socket, const tcp::endpoint& endpoint, const std::shared_ptr<const ListenerShared>& listener) {
    const AcceptContext& ctx = listener->ctx;
    const ListenerTexts& texts = texts_of(listener->kind);
    const config::SocketAddress peer = binding::from_endpoint(endpoint);
    const std::string peer_text = config::format_socket_address(peer);
    if (texts.peer_in_field) {
        QLOG_DEBUG(kTarget, std::string(texts.new_connection), {{"addr", peer_text}});
    } else {
        QLOG_DEBUG(kTarget, fill(texts.new_connection, peer_text));
    }

    if (!ctx.monitor->check_connection(peer)) {
        QLOG_WARN(kTarget, fill(texts.rejected, peer_text));
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }

    const std::uint64_t id = ctx.connections->reserve();
    ConnectionTracker::Guard guard(ctx.connections, id);
    const asio::io_context::executor_type home = socket.get_executor();
    // The task is made on its own thread: what it allocates is then freed
    // where it was allocated, not handed back to this thread's heap under
    // its lock.
    asio::post(home, [home, socket = std::move(socket), peer, listener, guard = std::move(guard), id]() mutable {
        auto task = runtime::spawn(home.context(), run_connection(std::move(socket), peer, listener, std::move(guard)));
        listener->ctx.connections->attach(id, std::move(task));
    });
}

// The worker context the next connection lives on (a test's own io_context
// outside a Runtime).
asio::io_context::executor_type next_home(const asio::any_io_executor& workers) {
    asio::io_context* context = runtime::detail::io_context_of(runtime::connection_executor(workers));
    if (!context) throw std::invalid_argument("accept loop: the workers' executor belongs to no io_context");
    return context->get_executor();
}

asio::awaitable<void> accept_connections(tcp::acceptor listener, ListenerKind kind, Handshake handshake,
                                         AcceptContext ctx, asio::any_io_executor workers) {
    using namespace asio::experimental::awaitable_operators;
    const ListenerTexts& texts = texts_of(kind);
    // Connections taken without waiting after each one the loop waited for.
    constexpr int kAcceptBurst = 64;
    runtime::RetryPause pause;
    const auto shared = std::make_shared<const ListenerShared>(kind, std::move(handshake), ctx);
    // The burst's accepts must never block the loop's thread; the waiting
    // accept is unaffected (it waits for readiness either way).
    boost::system::error_code mode_ec;
    listener.non_blocking(true, mode_ec);

    // Each connection is accepted straight onto the worker context it will
    // live on (until its turns move it to another), so its I/O starts on the
    // thread that serves it, and in the type of socket its stream keeps. The
    // next context is dealt only once one was used: an accept that finds
    // nobody must not skip a worker.
    asio::io_context::executor_type home = next_home(workers);
    tcp::endpoint peer;

    while (!ctx.shutdown.is_triggered()) {
        boost::system::error_code ec;
        ContextSocket socket(home);
        // The accept and the stop are raced: a connection accepted in the same
        // instant as the stop is dropped, which is what the stop asks for.
        const auto woke =
            co_await (listener.async_accept(socket, peer, asio::redirect_error(asio::use_awaitable, ec)) ||
                      ctx.shutdown.wait());
        if (woke.index() == 1 || ctx.shutdown.is_triggered()) break;
        if (ec) {
            QLOG_ERROR(kTarget, fill(texts.accept_error, ec.message()));
            if (co_await ctx.shutdown.wait_for(pause.next())) break;
            continue;
        }
        pause.reset();
        admit(std::move(socket), peer, shared);
        home = next_home(workers);

        // A burst of connections is taken in one go: a round through the
        // waiting accept per connection limits the accept rate to the
        // latency of that round. Errors (and the end of the burst) go back to
        // the waiting accept, which reports them.
        if (mode_ec) continue;
        for (int i = 0; i < kAcceptBurst && !ctx.shutdown.is_triggered(); ++i) {
            ContextSocket next(home);
            listener.accept(next, peer, ec);
            if (ec) break;
            admit(std::move(next), peer, shared);
            home = next_home(workers);
        }
    }
    QLOG_DEBUG(kTarget, std::string(texts.shutting_down));
}

// The listener moved onto `context`: its waits are then served by that
// context's thread. Left where it was if its descriptor cannot be moved.
tcp::acceptor rehome(tcp::acceptor listener, asio::io_context& context) {
    boost::system::error_code ec;
    const auto protocol = listener.local_endpoint(ec).protocol();
    if (ec) return listener;
    const auto fd = listener.release(ec);
    if (ec) return listener;
    tcp::acceptor moved(context);
    moved.assign(protocol, fd, ec);
    if (!ec) return moved;
    listener.assign(protocol, fd, ec);
    return listener;
}

}  // namespace

void spawn_accept_tasks(asio::io_context& accept_context, const asio::any_io_executor& workers,
                        std::vector<tcp::acceptor> listeners, ListenerKind kind, Handshake handshake,
                        const AcceptContext& context, runtime::TaskGroup& tasks) {
    if (kind == ListenerKind::Tcp) {
        QLOG_INFO(kTarget, fmt::format("Starting TCP accept tasks for {} listeners", listeners.size()));
    } else if ((kind == ListenerKind::Cluster || kind == ListenerKind::ClusterTls) && !listeners.empty()) {
        QLOG_INFO(kTarget, fmt::format("Starting Cluster accept tasks for {} listeners", listeners.size()));
    }
    for (tcp::acceptor& listener : listeners) {
        tasks.add(runtime::spawn(accept_context, accept_connections(rehome(std::move(listener), accept_context), kind,
                                                                    handshake, context, workers)));
    }
}

}  // namespace quenlo::broker::server
