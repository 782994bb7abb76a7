#pragma once
// Test support: the connection tasks of a TestBroker behind a TCP acceptor on
// 127.0.0.1, for tests that drive them with real clients. A minimal accept
// loop; the full server with its listeners is tested on its own.

#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/client_handler/handler_test_support.hpp"
#include "transport/tcp/tcp_stream.hpp"

namespace quenlo::broker::client_handler::test {

class LoopbackAcceptor {
public:
    explicit LoopbackAcceptor(TestBroker& broker)
        : broker_(broker),
          acceptor_(broker.rt.context(),
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        boost::asio::co_spawn(broker_.rt.context(), accept_loop(), boost::asio::detached);
    }
    // Closed on its own thread, and destroyed here once it is: the accept
    // loop then only sees its wait aborted.
    ~LoopbackAcceptor() {
        std::promise<void> closed;
        boost::asio::post(acceptor_.get_executor(), [this, &closed] {
            acceptor_.close();
            closed.set_value();
        });
        closed.get_future().wait();
    }
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket =
                co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) co_return;
            auto transport = transport::tcp::make_tcp_transport(std::move(socket));
            auto peer = config::parse_socket_address(transport.peer_address()).value_or(config::SocketAddress{});
            auto handler =
                std::make_unique<ClientHandler>(std::move(transport), peer, std::make_shared<const HandlerContext>(broker_.ctx));
            broker_.rt.spawn([](std::unique_ptr<ClientHandler> h) -> boost::asio::awaitable<void> {
                (void)co_await ClientHandler::run(std::move(h));
            }(std::move(handler)));
        }
    }

    TestBroker& broker_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace quenlo::broker::client_handler::test
