#pragma once
// The upgrade sequence shared by WebSocket over TCP and over TLS; each carrier
// instantiates it in its own .cpp (accept_websocket_tcp.cpp, _tls.cpp).
//
//   read the HTTP request (headers at most 8 KiB)
//   not an upgrade request      -> the WebSocket layer answers 400 and fails
//   check_upgrade_request says  -> 404/403 with an empty body, fail
//   otherwise                   -> 101, naming the subprotocol when agreed
// All of it under one time limit that closes the socket when it passes.

#include "broker/websocket_server/detail/websocket_stream.hpp"
#include "broker/websocket_server/handshake_check.hpp"
#include "broker/websocket_server/websocket_server_config.hpp"
#include "transport/handshake_deadline.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace quenlo::broker::websocket_server::detail {

inline constexpr std::string_view kTarget = "quenlo::broker::websocket_server";

template <typename NextLayer>
boost::asio::awaitable<Result<transport::BrokerTransport>> upgrade(NextLayer next, std::string peer,
                                                                   WebSocketServerConfig config,
                                                                   std::chrono::steady_clock::duration time_limit,
                                                                   bool client_certificate_verified,
                                                                   std::shared_ptr<const void> keep_alive) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    using Ws = websocket::stream<NextLayer>;

    QLOG_DEBUG(kTarget, fmt::format("Starting WebSocket handshake with {}", peer));
    auto ws = std::make_unique<Ws>(std::move(next));
    auto& socket = beast::get_lowest_layer(*ws);

    boost::system::error_code ec;
    std::string refusal;
    bool timed_out = false;
    {
        transport::HandshakeDeadline deadline(socket.get_executor(), time_limit, [&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8 * 1024);
        co_await http::async_read(ws->next_layer(), buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            const auto& request = parser.get();
            if (!websocket::is_upgrade(request)) {
                co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
            } else {
                auto header = [&](http::field f) -> std::optional<std::string_view> {
                    auto it = request.find(f);
                    if (it == request.end()) return std::nullopt;
                    return std::string_view(it->value().data(), it->value().size());
                };
                const HandshakeDecision decision = check_upgrade_request(
                    config, {std::string_view(request.target().data(), request.target().size()),
                             header(http::field::origin), header(http::field::sec_websocket_protocol)});
                if (decision.refusal_status != 0) {
                    http::response<http::empty_body> response{static_cast<http::status>(decision.refusal_status),
                                                              request.version()};
                    response.keep_alive(false);
                    response.prepare_payload();
                    co_await http::async_write(ws->next_layer(), response, asio::redirect_error(asio::use_awaitable, ec));
                    refusal = fmt::format("request refused with HTTP status {}", decision.refusal_status);
                } else {
                    if (decision.subprotocol) {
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
        const std::string text = timed_out ? std::string("websocket handshake timed out")
                                 : !refusal.empty() ? refusal
                                                    : ec.message();
        QLOG_ERROR(kTarget, fmt::format("WebSocket handshake failed with {}: {}", peer, text));
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return fail(MqttError::connection(fmt::format("WebSocket handshake failed: {}", text)));
    }

    QLOG_DEBUG(kTarget, fmt::format("WebSocket handshake completed with {}", peer));
    ws->auto_fragment(false);
    co_return transport::BrokerTransport(
        std::make_unique<WebSocketStream<NextLayer>>(std::move(ws), std::move(peer), std::move(keep_alive),
                                                     config.max_frame_size, config.max_message_size),
        transport::TransportKind::WebSocket, client_certificate_verified);
}

}  // namespace quenlo::broker::websocket_server::detail
