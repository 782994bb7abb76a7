#pragma once
// One connect over an address text: parse, resolve, open the transport on each
// resolved address in turn, run the handshake, follow a server redirect
// (0x9C / 0x9D with a Server Reference, at most three, never from a secure
// transport to a plain one), and restore the subscriptions. TLS and WSS
// addresses use the client's stored TLS settings (or the defaults), the
// server name of the address, and check the server's certificate unless the
// client was made insecure.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/direct/client_state.hpp"
#include "client/tls/client_tls_config.hpp"

namespace quenlo::client {

// The CONNACK's session-present flag. `from_secure`: the address came as a
// redirect from a TLS connection, so it must be a secure one too.
boost::asio::awaitable<Result<bool>> connect_to_address(std::shared_ptr<direct::ClientState> state, std::string address,
                                                        bool from_secure = false);

// One connect over TLS with the given settings (server address and name
// inside), following a redirect the server answers with through
// connect_to_address (to secure addresses only). "TLS connect failed: {}",
// "Server redirect missing server reference".
boost::asio::awaitable<Result<bool>> connect_with_tls_config(std::shared_ptr<direct::ClientState> state,
                                                             ClientTlsConfig config);

// Hands the event to the client's connection listeners.
void emit_connection_event(direct::ClientState& state, const ConnectionEvent& event);

// After a connection: the listeners hear Connected; then, with the session
// present, only the callbacks go back into the dispatch tables; without it
// every active subscription is sent again.
boost::asio::awaitable<void> restore_after_connect(std::shared_ptr<direct::ClientState> state, bool session_present);

// Starts the connection monitor unless one runs already.
void start_connection_monitor(const std::shared_ptr<direct::ClientState>& state, boost::asio::any_io_executor executor);

}  // namespace quenlo::client
