#include "client/open_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/log_target.hpp"
#include "log/log.hpp"
#include "transport/endpoint_text.hpp"
#include "transport/tcp/tcp_stream.hpp"

namespace quenlo::client {

namespace asio = boost::asio;

constexpr int kUnsentLowWater = 128 * 1024;

asio::awaitable<Result<asio::ip::tcp::socket>> connect_tcp_socket(const asio::ip::tcp::endpoint& endpoint,
                                                                  std::chrono::nanoseconds timeout,
                                                                  SocketOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) co_return fail(io_error_to_mqtt_error(ec));
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) socket.set_option(asio::socket_base::keep_alive(options.keep_alive), ec);
    if (ec) co_return fail(io_error_to_mqtt_error(ec));
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(4194304), ignored);
    socket.set_option(asio::socket_base::receive_buffer_size(4194304), ignored);
    // Of the send buffer, at most this much may wait unsent: a write then
    // completes as the peer reads, a few dozen milliseconds apart, not once
    // the kernel has room for a third of 8 MiB again, which takes seconds on a
    // peer that reads a few MB/s. Bytes in flight are not counted, so a long
    // path still fills its window.
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kUnsentLowWater), ignored);

    asio::steady_timer timer(executor, timeout);
    auto raced = co_await (socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec)) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return fail(MqttError(ErrorKind::Timeout));
    if (ec) co_return fail(io_error_to_mqtt_error(ec));
    co_return socket;
}

asio::awaitable<Result<quenlo::transport::Transport>> open_tcp_transport(const asio::ip::tcp::endpoint& endpoint,
                                                                     std::chrono::nanoseconds timeout) {
    auto socket = co_await connect_tcp_socket(endpoint, timeout, SocketOptions{});
    if (!socket) co_return fail(socket.error());
    QLOG_DEBUG(kTcpTarget, "TCP connection established");
    co_return quenlo::transport::tcp::make_tcp_transport(std::move(*socket));
}

}  // namespace quenlo::client
