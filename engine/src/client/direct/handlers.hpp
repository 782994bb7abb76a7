#pragma once
// What the client does with a packet its reader does not settle itself:
// PUBLISH is acknowledged by its QoS and delivered to the callbacks, the QoS 2
// steps go on in both directions, PINGRESP is recorded for the keep-alive, and
// a DISCONNECT from the server ends the connection.
//
// An incoming QoS 2 message is delivered once: a PUBLISH whose identifier is
// still between its PUBREC and PUBREL is answered with PUBREC again and not
// delivered a second time.

#include <boost/asio/awaitable.hpp>

#include "client/direct/client_state.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::client::direct {

boost::asio::awaitable<Result<void>> handle_incoming_packet(ClientState& state, Connection& connection,
                                                            codec::Packet packet);

}  // namespace quenlo::client::direct
