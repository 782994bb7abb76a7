#pragma once
// One connection attempt over an open transport: the previous connection's
// tasks are stopped, CONNECT / CONNACK (and AUTH) are exchanged, what the
// CONNACK grants is taken over, and the reader and keep-alive tasks start.
// Returns the CONNACK's session-present flag.
//
// A CONNACK refusing with 0x9C (use another server) or 0x9D (server moved)
// leaves its Server Reference (or none) in the state's redirect_reference.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "client/direct/client_state.hpp"
#include "transport/transport.hpp"

namespace quenlo::client::direct {

// Ends the current connection and its tasks, if there is one.
void stop_connection(ClientState& state);

boost::asio::awaitable<Result<bool>> direct_connect(std::shared_ptr<ClientState> state,
                                                    transport::Transport transport);

}  // namespace quenlo::client::direct
