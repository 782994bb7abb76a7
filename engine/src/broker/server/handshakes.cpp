/*
 * Builds the functions that turn an accepted TCP socket into a transport, one for each combination
 * of plain or WebSocket with or without TLS. Each function holds its configuration and copies it
 * for every call, so one function can serve many connections. The call only starts a coroutine
 * that owns its arguments, runs the handshakes within the limit, and returns either the transport
 * or the error together with the stage that failed.
 */
#include "broker/server/handshakes.hpp"

#include "broker/tls_acceptor/tls_connection.hpp"
#include "broker/websocket_server/accept_websocket.hpp"
#include "transport/tcp/tcp_stream.hpp"

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Limit = std::chrono::steady_clock::duration;
using transport::tcp::ContextSocket;

// Nothing is exchanged with the peer, so this neither waits nor fails, and the caller below drops
// the peer name and the limit.
asio::awaitable<HandshakeResult> plain(ContextSocket socket) { co_return transport::tcp::make_tcp_transport(std::move(socket)); }

asio::awaitable<HandshakeResult> tls(std::shared_ptr<const tls_acceptor::TlsServerConfig> config, std::string_view stage,
                                     tcp::socket socket, std::string peer, Limit limit) {
    auto connection = co_await tls_acceptor::accept_tls(std::move(config), std::move(socket), std::move(peer), limit);
    // The stage text comes from whoever built the handshake, so the same code can report under
    // different wordings.
    if (!connection) co_return std::unexpected(HandshakeFailure{stage, connection.error()});
    co_return tls_acceptor::make_tls_transport(std::move(*connection));
}

asio::awaitable<HandshakeResult> websocket(websocket_server::WebSocketServerConfig config, tcp::socket socket,
                                           std::string peer, Limit limit) {
    auto transport = co_await websocket_server::accept_websocket(std::move(socket), std::move(peer), std::move(config), limit);
    if (!transport) co_return std::unexpected(HandshakeFailure{"WebSocket handshake failed", transport.error()});
    co_return std::move(*transport);
}

// One time limit over both handshakes: what the TLS one leaves of it.
asio::awaitable<HandshakeResult> websocket_tls(std::shared_ptr<const tls_acceptor::TlsServerConfig> tls,
                                               websocket_server::WebSocketServerConfig config, tcp::socket socket,
                                               std::string peer, Limit limit) {
    // Fixed before the TLS handshake starts, so that its duration counts against the shared limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The peer name is copied here because the WebSocket handshake needs it again.
    auto connection = co_await tls_acceptor::accept_tls(std::move(tls), std::move(socket), peer, limit);
    if (!connection) co_return std::unexpected(HandshakeFailure{"TLS handshake failed for WebSocket", connection.error()});
    // With a limit of 10 s and 3 s spent on TLS, 7 s remain. If TLS finished just past the
    // deadline the difference would be negative, and the WebSocket step gets zero instead.
    const Limit rest = std::max<Limit>(deadline - std::chrono::steady_clock::now(), Limit::zero());
    auto transport =
        co_await websocket_server::accept_websocket(std::move(*connection), std::move(peer), std::move(config), rest);
    if (!transport) co_return std::unexpected(HandshakeFailure{"WebSocket TLS handshake failed", transport.error()});
    co_return std::move(*transport);
}

}  // namespace

Handshake plain_handshake() {
    return [](ContextSocket socket, std::string, Limit) { return plain(std::move(socket)); };
}

// failure_stage is kept as a view, so its text must outlive the returned function and the
// handshakes it starts; a string literal does.
Handshake tls_handshake(std::shared_ptr<const tls_acceptor::TlsServerConfig> config, std::string_view failure_stage) {
    return [config, failure_stage](ContextSocket socket, std::string peer, Limit limit) {
        return tls(config, failure_stage, tcp::socket(std::move(socket)), std::move(peer), limit);
    };
}

Handshake websocket_handshake(websocket_server::WebSocketServerConfig config) {
    return [config](ContextSocket socket, std::string peer, Limit limit) {
        return websocket(config, tcp::socket(std::move(socket)), std::move(peer), limit);
    };
}

Handshake websocket_tls_handshake(std::shared_ptr<const tls_acceptor::TlsServerConfig> tls,
                                  websocket_server::WebSocketServerConfig config) {
    return [tls, config](ContextSocket socket, std::string peer, Limit limit) {
        return websocket_tls(tls, config, tcp::socket(std::move(socket)), std::move(peer), limit);
    };
}

}  // namespace quenlo::broker::server
