#pragma once
// The reader task of one connection: it alone reads the connection, hands each
// acknowledgement to the request waiting for it, answers a re-authentication,
// and passes every other packet to the handlers, one at a time in arrival
// order. It ends at the first read or handling failure and ends the connection
// with it (end_connection).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "client/direct/client_state.hpp"

namespace quenlo::client::direct {

boost::asio::awaitable<void> packet_reader_task(std::shared_ptr<ClientState> state, std::shared_ptr<Connection> connection);

}  // namespace quenlo::client::direct
