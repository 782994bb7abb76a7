/*
 * Parses ws and wss URLs and opens a connection in stages: TCP, TLS for wss, then the WebSocket
 * upgrade. One deadline is fixed at the start, and the later stages get what is left of it. Plain
 * and TLS streams are both wrapped in an erased layer and meet in upgrade, which returns the
 * finished transport. Failures of connecting, handshaking and upgrading are logged and turned into
 * errors by two small helpers.
 */
#include "client/websocket/open_websocket.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "client/log_target.hpp"
#include "client/open_transport.hpp"
#include "client/tls/tls_session.hpp"
#include "log/log.hpp"
#include "transport/endpoint_text.hpp"
#include "transport/handshake_deadline.hpp"
#include "transport/websocket/erased_layer_over.hpp"
#include "transport/websocket/websocket_stream.hpp"

namespace quenlo::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Clock = std::chrono::steady_clock;

// A deadline that passed 5 ms ago gives 0, not -5 ms, so the next stage never gets a negative
// limit.
std::chrono::nanoseconds left_until(Clock::time_point deadline) {
    return std::max<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::nanoseconds(0));
}

MqttError timed_out() {
    QLOG_ERROR(kWebSocketTarget, "WebSocket connection timed out");
    return MqttError(ErrorKind::Timeout);
}

// Logs the text before moving it into the error.
MqttError failed(std::string text) {
    QLOG_ERROR(kWebSocketTarget, "WebSocket connection failed", {{"error", text}});
    return MqttError::connection(std::move(text));
}

// A header value as a log text: tab and visible ASCII only.
std::string printable(std::string_view value) {
    // The casts matter where char is signed: byte 0xC3 would be negative, but as 195 it is above
    // 126 and refused. One such byte replaces the whole value, not just itself.
    const bool ok = std::all_of(value.begin(), value.end(), [](char c) {
        return c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
    });
    return ok ? std::string(value) : std::string("<invalid>");
}

using transport::websocket::ErasedLayer;
using transport::websocket::WebSocketStream;

// Compiled once for plain and TLS carriers: the carrier is erased.
asio::awaitable<Result<transport::Transport>> upgrade(ErasedLayer next, const WebSocketUrl& url, std::string peer,
                                                           std::shared_ptr<const void> keep_alive,
                                                           Clock::time_point deadline, std::size_t max_message_size) {
    // The stream lives on the heap, so the `socket` reference stays good across the suspension
    // below, and ownership can later pass on without moving the stream itself.
    auto ws = std::make_unique<WebSocketStream::Ws>(std::move(next));
    ErasedLayer& socket = ws->next_layer();
    // Runs on the upgrade request before it is sent: it removes any User-Agent field and asks for
    // the subprotocol.
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
        request.set(beast::http::field::sec_websocket_protocol, "mqtt");
    }));
    websocket::response_type response;
    boost::system::error_code ec;
    bool expired = false;
    {
        transport::HandshakeDeadline limit(socket.get_executor(),
                                           std::chrono::duration_cast<Clock::duration>(left_until(deadline)),
                                           [&socket] { socket.close(); });
        // `url` is a reference held across this suspension. That works because the caller awaits
        // upgrade at once and keeps the URL in its own coroutine frame.
        co_await ws->async_handshake(response, url.host, url.target, asio::redirect_error(asio::use_awaitable, ec));
        expired = limit.expired();
    }
    auto close = [&socket] { socket.close(); };
    // Comes before the test of `ec`, since the close on expiry makes the upgrade fail as well.
    if (expired) {
        close();
        co_return fail(timed_out());
    }
    if (ec) {
        close();
        co_return fail(failed(ec.message()));
    }
    const auto agreed = response.find(beast::http::field::sec_websocket_protocol);
    // Beast leaves the subprotocol to the caller, so an otherwise successful upgrade is refused
    // here when the field is absent or differs, even in case: "MQTT" does not pass.
    if (agreed == response.end() || agreed->value() != "mqtt") {
        close();
        co_return fail(failed("the server did not agree on the subprotocol mqtt"));
    }
    QLOG_INFO(kWebSocketTarget, "WebSocket subprotocol negotiated", {{"subprotocol", printable(agreed->value())}});
    QLOG_DEBUG(kWebSocketTarget, "WebSocket connection established");
    // Keeps Beast from splitting a write into several frames.
    ws->auto_fragment(false);
    co_return transport::Transport(
        std::make_unique<WebSocketStream>(std::move(ws), std::move(peer), std::move(keep_alive), std::nullopt,
                                          max_message_size),
        transport::TransportKind::WebSocket);
}

}  // namespace

Result<WebSocketUrl> parse_websocket_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(MqttError::protocol(fmt::format("Invalid WebSocket URL: {}", parsed.error().message())));
    // The parsed URL is a view into `text`, so each part kept below is copied into a string of its
    // own.
    const auto& u = *parsed;
    WebSocketUrl url;
    const std::string scheme(u.scheme());
    if (scheme == "wss") {
        url.secure = true;
    } else if (scheme != "ws") {
        return fail(MqttError::protocol(fmt::format("Unsupported WebSocket scheme: {}. Use 'ws' or 'wss'", scheme)));
    }
    url.host = std::string(u.encoded_host());
    if (u.host_type() == boost::urls::host_type::ipv6) url.host = "[" + std::string(u.host_address()) + "]";
    // The lambda takes unsigned char because tolower is undefined for negative values.
    std::transform(url.host.begin(), url.host.end(), url.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (url.host.empty()) url.host = "localhost";
    url.port = u.has_port() ? u.port_number() : (url.secure ? 443 : 80);
    url.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) url.target += "?" + std::string(u.encoded_query());
    return url;
}

asio::awaitable<Result<transport::Transport>> open_websocket_transport(WebSocketUrl url, asio::ip::tcp::endpoint endpoint,
                                                                            std::optional<ClientTlsConfig> tls,
                                                                            std::chrono::nanoseconds timeout,
                                                                            std::size_t max_message_size) {
    QLOG_DEBUG(kWebSocketTarget, "WebSocket connect",
               {{"url", (url.secure ? "wss://" : "ws://") + url.host + url.target}, {"subprotocols", "mqtt"}});
    // Fixed before the TLS settings are processed, so that time counts too. With a timeout of 30
    // s, 12 s spent up to the end of the TCP connect leave 18 s for the TLS handshake and the
    // upgrade together.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    if (url.secure && !tls) co_return fail(failed("wss needs TLS settings"));
    std::shared_ptr<asio::ssl::context> context;
    if (url.secure) {
        // Built before connecting, so unusable certificates are reported without opening a
        // connection. This error goes back unchanged and keeps its kind.
        auto made = tls->to_client_config();
        if (!made) co_return fail(made.error());
        context = std::move(*made);
    }
    auto socket = co_await connect_tcp_socket(endpoint, timeout, SocketOptions{});
    if (!socket) {
        // A timeout keeps its kind; other failures are wrapped as Connection errors.
        if (socket.error().kind() == ErrorKind::Timeout) co_return fail(timed_out());
        co_return fail(failed(socket.error().to_string()));
    }
    std::string peer = transport::endpoint_text(endpoint);
    if (!url.secure) {
        // No keep-alive object is passed, because a plain socket needs no TLS context.
        auto opened = co_await upgrade(transport::websocket::erase_layer(std::move(*socket)), url,
                                       std::move(peer), nullptr, deadline, max_message_size);
        co_return opened;
    }
    // The TLS server name is the URL's host (an IPv6 address without its brackets).
    std::string server_name = url.host;
    // Needed because is_valid_server_name refuses brackets: "[::1]" becomes "::1", which is then
    // treated as an address.
    if (server_name.size() > 2 && server_name.front() == '[') server_name = server_name.substr(1, server_name.size() - 2);
    // The context is copied here, not moved, because it is still needed for the upgrade.
    TlsSession session(context, std::move(*socket));
    auto shaken = co_await session.handshake(server_name, tls->verify_server_cert, left_until(deadline));
    if (!shaken) {
        if (shaken.error().kind() == ErrorKind::Timeout) co_return fail(timed_out());
        co_return fail(failed(shaken.error().to_string()));
    }
    // The transport outlives this coroutine and its session, so the context goes along as the
    // keep-alive object for the stream made from it.
    auto opened = co_await upgrade(transport::websocket::erase_layer(std::move(session.stream)), url,
                                   std::move(peer), std::move(context), deadline, max_message_size);
    co_return opened;
}

}  // namespace quenlo::client
