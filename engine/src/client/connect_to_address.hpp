#pragma once
// One connect over an address text: parse, resolve, open the transport on each
// resolved address in turn, run the handshake, follow a server redirect
// (0x9C / 0x9D with a Server Reference, at most three, never from a secure
// transport to a plain one), and restore the subscriptions.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/direct/client_state.hpp"

namespace quenlo::client {

// The CONNACK's session-present flag.
boost::asio::awaitable<Result<bool>> connect_to_address(std::shared_ptr<direct::ClientState> state, std::string address);

// After a connection: with the session present only the callbacks go back
// into the dispatch tables; without it every active subscription is sent again.
boost::asio::awaitable<void> restore_after_connect(std::shared_ptr<direct::ClientState> state, bool session_present);

// Starts the connection monitor unless one runs already.
void start_connection_monitor(const std::shared_ptr<direct::ClientState>& state, boost::asio::any_io_executor executor);

}  // namespace quenlo::client
