#pragma once
// The health check's question to a primary broker: does anything accept a
// TCP connection at host:port? The connection is closed at once and nothing
// is sent, so a broker that is up but refuses our CONNECT still counts.
//
//   bool up = co_await probe_tcp("broker:1883", 5s);   // false: refused, unresolved, or no answer in 5 s
//
// A bracketed IPv6 host ("[::1]:1883") is taken without its brackets.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quenlo::broker::bridge {

boost::asio::awaitable<bool> probe_tcp(std::string address, std::chrono::nanoseconds time_limit);

}  // namespace quenlo::broker::bridge
