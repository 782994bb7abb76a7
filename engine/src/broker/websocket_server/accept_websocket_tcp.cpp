// WebSocket over plain TCP.
#include "broker/websocket_server/accept_websocket.hpp"

#include "broker/websocket_server/detail/upgrade.hpp"
#include "transport/websocket/erased_layer_over.hpp"

namespace quenlo::broker::websocket_server {

boost::asio::awaitable<Result<transport::Transport>> accept_websocket(
    boost::asio::ip::tcp::socket socket, std::string peer, WebSocketServerConfig config,
    std::chrono::steady_clock::duration time_limit) {
    // Awaited into a local: g++ 12 destroys coroutine parameters twice in
    // `co_return co_await` of a call that takes them by value.
    auto transport = co_await detail::upgrade(transport::websocket::erase_layer(std::move(socket)), std::move(peer),
                                              std::move(config), time_limit, false, nullptr);
    co_return transport;
}

}  // namespace quenlo::broker::websocket_server
