#pragma once
// The CONNECT / CONNACK exchange over a freshly opened transport, with the
// enhanced-authentication AUTH exchange in between, bounded as a whole by the
// options' connect time-out ("Timeout").
//
//   auto connack = co_await perform_handshake(transport, buffer, options, auth_handler);
//   // a CONNACK with reason Success, or: "Connection refused: <reason name>" (the
//   // CONNACK is kept in `refused` for its Server Reference), "Authentication
//   // failed", "Protocol error: Expected CONNACK or AUTH", the reader's errors.
//
// Bytes that arrive behind the CONNACK stay in `buffer` for the reader.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client/connect_options.hpp"
#include "client/direct/auth_handler.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"
#include "transport/packet_io/read_buffer.hpp"

namespace quenlo::client::direct {

// The keep-alive as it goes on the wire: whole seconds, at most 65535.
std::uint16_t clamp_keep_alive(const ConnectOptions& options);
// The CONNECT for these options (the authentication data given separately).
codec::ConnectPacket build_connect(const ConnectOptions& options, std::optional<std::vector<std::uint8_t>> auth_data);

// AUTH 0x18 answering a challenge: our own method (the server's is not
// echoed; empty without one) and the handler's data.
codec::AuthPacket auth_continue(const std::optional<std::string>& method, const std::vector<std::uint8_t>& data);
// The Authentication Data of a packet, when it carries one.
std::optional<std::vector<std::uint8_t>> authentication_data(const codec::Properties& properties);

struct HandshakeResult {
    codec::ConnackPacket connack;
};

// On a refusing CONNACK, the error is ConnectionRefused and `*refused` the CONNACK.
boost::asio::awaitable<Result<HandshakeResult>> perform_handshake(transport::Transport& transport,
                                                                  transport::packet_io::ReadBuffer& buffer,
                                                                  const ConnectOptions& options,
                                                                  std::shared_ptr<AuthHandler> auth_handler,
                                                                  std::optional<codec::ConnackPacket>* refused);

}  // namespace quenlo::client::direct
