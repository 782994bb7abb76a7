/*
 * Opens a TLS connection in three steps, each ending the coroutine with its error: build the TLS
 * context, connect TCP, shake hands. The finished session is then handed to the transport that is
 * returned.
 */
#include "client/log_target.hpp"
#include "client/open_transport.hpp"
#include "client/tls/tls_session.hpp"
#include "log/log.hpp"
#include "transport/endpoint_text.hpp"
#include "transport/tls/tls_stream.hpp"

namespace quenlo::client {

namespace asio = boost::asio;

asio::awaitable<Result<transport::Transport>> open_tls_transport(ClientTlsConfig config) {
    QLOG_DEBUG(kTlsTarget, "TLS connect",
               {{"addr", transport::endpoint_text(config.addr)},
                {"server_name", config.hostname},
                {"verify_certs", config.verify_server_cert ? "true" : "false"}});
    // Built before the socket, so unusable settings fail without any network traffic.
    auto context = config.to_client_config();
    if (!context) co_return fail(context.error());
    auto socket = co_await connect_tcp_socket(config.addr, config.connect_timeout, SocketOptions{.keep_alive = false});
    if (!socket) co_return fail(socket.error());
    auto session = std::make_shared<TlsSession>(std::move(*context), std::move(*socket));
    // The handshake gets the full timeout again: with 30 s, both steps together may take nearly 60
    // s.
    auto shaken = co_await session->handshake(config.hostname, config.verify_server_cert, config.connect_timeout);
    if (!shaken) co_return fail(shaken.error());
    QLOG_DEBUG(kTlsTarget, "TLS connection established");
    // Bound before the move below, since argument evaluation order is unspecified and session
    // could already be empty.
    auto& stream = session->stream;
    co_return transport::Transport(transport::tls::make_tls_stream(std::move(session), stream),
                                         transport::TransportKind::Tls);
}

}  // namespace quenlo::client
