#include "broker/server/accept_loop.hpp"

#include "broker/binding/bind_listeners.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "codec/normal_disconnect.hpp"
#include "log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "quenlo::broker::server";

std::string fill(std::string_view templ, std::string_view value) { return fmt::format(fmt::runtime(templ), value); }

void log_handler_end(ListenerKind kind, const Result<void>& result) {
    if (result) return;
    const ListenerTexts& texts = texts_of(kind);
    const std::string text = result.error().to_string();
    if (kind == ListenerKind::WebSocketTls) {
        // This kind judges by the display text alone.
        if (text.find("Connection closed") != std::string::npos) {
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

asio::awaitable<void> run_connection(tcp::socket accepted, config::SocketAddress peer, ListenerKind kind,
                                     Handshake handshake, AcceptContext ctx,
                                     [[maybe_unused]] ConnectionTracker::Guard guard) {
    // The socket was opened on the accept task's strand; bind it to this
    // task's, so its timers and the handshake's time limit run here.
    boost::system::error_code rebind_ec;
    const auto protocol = accepted.local_endpoint(rebind_ec).protocol();
    if (rebind_ec) co_return;
    const auto fd = accepted.release(rebind_ec);
    if (rebind_ec) co_return;
    tcp::socket socket(co_await asio::this_coro::executor, protocol, fd);
    const std::string peer_text = config::format_socket_address(peer);
    auto transport = co_await handshake(std::move(socket), peer_text, ctx.handshake_time_limit);
    if (!transport) {
        QLOG_ERROR(kTarget, fmt::format("{}: {}", transport.error().stage, transport.error().error.to_string()));
        co_return;
    }
    if (ctx.shutdown.is_triggered()) {
        // Stopped during the handshake: no CONNECT was read, nobody to tell.
        transport->close();
        co_return;
    }
    ConnectionContext connection{ctx.config_rx.get(), ctx.router,  ctx.auth_rx.get(), ctx.storage,
                                 ctx.stats,           ctx.monitor, ctx.shutdown};
    Result<void> result = co_await ctx.serve(std::move(*transport), peer, std::move(connection));
    log_handler_end(kind, result);
}

asio::awaitable<void> accept_connections(tcp::acceptor listener, ListenerKind kind, Handshake handshake,
                                         AcceptContext ctx) {
    const ListenerTexts& texts = texts_of(kind);
    constexpr std::chrono::milliseconds kFirstPause{100};
    constexpr std::chrono::milliseconds kLongestPause{1000};
    std::chrono::milliseconds pause{0};
    auto ex = co_await asio::this_coro::executor;

    while (!ctx.shutdown.is_triggered()) {
        boost::system::error_code ec;
        tcp::socket socket(ex);
        // The accept and the stop are raced: a connection accepted in the same
        // instant as the stop is dropped, which is what the stop asks for.
        const auto woke = co_await (listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec)) ||
                                    ctx.shutdown.wait());
        if (woke.index() == 1 || ctx.shutdown.is_triggered()) break;
        if (ec) {
            QLOG_ERROR(kTarget, fill(texts.accept_error, ec.message()));
            pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
            if (co_await ctx.shutdown.wait_for(pause)) break;
            continue;
        }
        pause = std::chrono::milliseconds{0};

        boost::system::error_code peer_ec;
        const auto endpoint = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // already gone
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
            continue;
        }

        const std::uint64_t id = ctx.connections->reserve();
        ConnectionTracker::Guard guard(ctx.connections, id);
        auto task = runtime::spawn(ex, run_connection(std::move(socket), peer, kind, handshake, ctx, std::move(guard)));
        ctx.connections->attach(id, std::move(task));
    }
    QLOG_DEBUG(kTarget, std::string(texts.shutting_down));
}

}  // namespace

void spawn_accept_tasks(const asio::any_io_executor& ex, std::vector<tcp::acceptor> listeners, ListenerKind kind,
                        Handshake handshake, const AcceptContext& context, runtime::TaskGroup& tasks) {
    if (kind == ListenerKind::Tcp) {
        QLOG_INFO(kTarget, fmt::format("Starting TCP accept tasks for {} listeners", listeners.size()));
    } else if ((kind == ListenerKind::Cluster || kind == ListenerKind::ClusterTls) && !listeners.empty()) {
        QLOG_INFO(kTarget, fmt::format("Starting Cluster accept tasks for {} listeners", listeners.size()));
    }
    for (tcp::acceptor& listener : listeners) {
        tasks.add(runtime::spawn(ex, accept_connections(std::move(listener), kind, handshake, context)));
    }
}

}  // namespace quenlo::broker::server
