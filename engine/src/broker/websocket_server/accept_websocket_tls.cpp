// WebSocket over an accepted TLS connection.
#include "broker/websocket_server/accept_websocket.hpp"

#include "broker/tls_acceptor/detail/tls_impl.hpp"
#include "broker/websocket_server/detail/upgrade.hpp"
#include "transport/websocket/erased_layer_over.hpp"

#include <boost/beast/websocket/ssl.hpp>

namespace quenlo::broker::websocket_server {

boost::asio::awaitable<Result<transport::Transport>> accept_websocket(
    tls_acceptor::TlsConnection connection, std::string peer, WebSocketServerConfig config,
    std::chrono::steady_clock::duration time_limit) {
    const bool verified = connection.client_certificate_verified();
    // Only the stream moves into the erased layer, not the whole Impl, so the client certificate
    // result is read before release().
    std::unique_ptr<tls_acceptor::TlsConnection::Impl> impl = connection.release();
    // The shared configuration is copied out before the stream leaves the Impl. The resulting
    // WebSocket stream then holds it, so the TLS context's owner outlives this coroutine and its
    // local Impl.
    std::shared_ptr<const void> keep_alive = impl->config;
    // Awaited into a local, see accept_websocket_tcp.cpp.
    auto transport =
        co_await detail::upgrade(transport::websocket::erase_layer(std::move(impl->stream)), std::move(peer),
                                 std::move(config), time_limit, verified, std::move(keep_alive));
    co_return transport;
}

}  // namespace quenlo::broker::websocket_server
