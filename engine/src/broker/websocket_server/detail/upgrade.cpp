// The one instantiation of the HTTP and WebSocket code of the listeners.
#include "broker/websocket_server/detail/upgrade.hpp"

#include "transport/websocket/websocket_stream.hpp"
#include "broker/websocket_server/handshake_check.hpp"
#include "transport/handshake_deadline.hpp"
#include "broker/websocket_server/log_target.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <optional>

// GCC (with sanitizers) mistakes Asio's recycling coroutine-frame allocator
// for a new/delete mismatch in upgrade's frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quenlo::broker::websocket_server::detail {

// Runs the handshake and gathers its outcome in ec, refusal and timed_out, so that every failure
// leaves through one place that logs, closes the socket and returns the error. The request is read
// here rather than by the WebSocket layer, which lets path, origin and subprotocol be judged
// before anything is accepted.
boost::asio::awaitable<Result<transport::Transport>> upgrade(transport::websocket::ErasedLayer next,
                                                                   std::string peer, WebSocketServerConfig config,
                                                                   std::chrono::steady_clock::duration time_limit,
                                                                   bool client_certificate_verified,
                                                                   std::shared_ptr<const void> keep_alive) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;

    QLOG_DEBUG(kTarget, fmt::format("Starting WebSocket handshake with {}", peer));
    auto ws = std::make_unique<transport::websocket::WebSocketStream::Ws>(std::move(next));
    // Refers into the heap-allocated ws, so the deadline callback and the failure path below can
    // both close the same carrier.
    transport::websocket::ErasedLayer& socket = ws->next_layer();

    boost::system::error_code ec;
    std::string refusal;
    bool timed_out = false;
    {
        // Closing the socket makes the pending read, write or accept finish with an error, which
        // resumes this coroutine. The block bounds the deadline's life to the handshake, before ws
        // is moved into the finished transport.
        transport::HandshakeDeadline deadline(socket.get_executor(), time_limit, [&socket] { socket.close(); });
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        // A longer header makes the read fail through ec, so a client cannot make the buffer grow
        // without bound.
        parser.header_limit(8 * 1024);
        co_await http::async_read(ws->next_layer(), buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            const auto& request = parser.get();
            if (!websocket::is_upgrade(request)) {
                // The accept call is used for its rejection: it answers the client and sets ec,
                // which leads to the failure path.
                co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
            } else {
                // A missing field gives nullopt, while a present but blank one gives an empty
                // view. The views point into the parser's request, so they are valid only while
                // parser lives.
                auto header = [&](http::field f) -> std::optional<std::string_view> {
                    auto it = request.find(f);
                    if (it == request.end()) return std::nullopt;
                    return std::string_view(it->value().data(), it->value().size());
                };
                const HandshakeDecision decision = check_upgrade_request(
                    config, {std::string_view(request.target().data(), request.target().size()),
                             header(http::field::origin), header(http::field::sec_websocket_protocol)});
                // Status 0 means accept; any other value is sent as the HTTP status.
                if (decision.refusal_status != 0) {
                    http::response<http::empty_body> response{static_cast<http::status>(decision.refusal_status),
                                                              request.version()};
                    response.keep_alive(false);
                    response.prepare_payload();
                    co_await http::async_write(ws->next_layer(), response, asio::redirect_error(asio::use_awaitable, ec));
                    // Set whether or not the write succeeded, so the reported reason is the
                    // refusal and not a later write error.
                    refusal = fmt::format("request refused with HTTP status {}", decision.refusal_status);
                } else {
                    if (decision.subprotocol) {
                        // The option must be set before async_accept, which builds the 101
                        // response and runs the decorator on it. Without an agreed subprotocol the
                        // upgrade still goes ahead, just without that header.
                        ws->set_option(websocket::stream_base::decorator(
                            [protocol = *decision.subprotocol](websocket::response_type& response) {
                                response.set(http::field::sec_websocket_protocol, protocol);
                            }));
                    }
                    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
                }
            }
        }
        timed_out = deadline.expired();
    }

    if (timed_out || ec || !refusal.empty()) {
        // The order matters: a timeout closes the socket and so usually sets ec too, and testing
        // timed_out first reports the cause instead of the aborted operation. A 404 refusal gives
        // "WebSocket handshake failed: request refused with HTTP status 404".
        const std::string text = timed_out ? std::string("websocket handshake timed out")
                                 : !refusal.empty() ? refusal
                                                    : ec.message();
        QLOG_ERROR(kTarget, fmt::format("WebSocket handshake failed with {}: {}", peer, text));
        socket.close();
        co_return fail(MqttError::connection(fmt::format("WebSocket handshake failed: {}", text)));
    }

    QLOG_DEBUG(kTarget, fmt::format("WebSocket handshake completed with {}", peer));
    // Beast splits outgoing messages into several frames by default; with this off, each message
    // is sent as one frame.
    ws->auto_fragment(false);
    co_return transport::Transport(
        std::make_unique<transport::websocket::WebSocketStream>(std::move(ws), std::move(peer), std::move(keep_alive),
                                                                config.max_frame_size, config.max_message_size),
        transport::TransportKind::WebSocket, client_certificate_verified);
}

}  // namespace quenlo::broker::websocket_server::detail
