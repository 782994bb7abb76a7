/*
 * Answers whether a host accepts a TCP connection by racing a resolve-and-connect coroutine
 * against a timer. probe_tcp splits the address, and whichever side finishes first decides while
 * the other is cancelled; resolve and connect errors become false instead of exceptions.
 */
#include "broker/bridge/primary_probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/broker_address.hpp"

namespace quenlo::broker::bridge {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// host is taken by value so that the coroutine frame owns it across suspensions. Endpoints are
// tried one after another within the one time limit, each with a fresh socket that closes when its
// round ends.
asio::awaitable<bool> try_connect(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    for (const auto& entry : results) {
        tcp::socket socket(ex);
        co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return true;
    }
    co_return false;
}

asio::awaitable<void> wait_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<bool> probe_tcp(std::string address, std::chrono::nanoseconds time_limit) {
    using namespace asio::experimental::awaitable_operators;
    auto split = client::split_host_port(address, 1883);
    if (!split) co_return false;
    std::string host = split->first;
    // The resolver needs the bare literal: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto outcome = co_await (try_connect(std::move(host), split->second) || wait_for(time_limit));
    // Index 0 with false means that resolving or connecting failed in time, so a refusal is
    // answered without waiting out the limit.
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace quenlo::broker::bridge
