#pragma once
// The byte stream of an established TLS connection over TCP, as a
// ByteStream: the broker's accepted TLS connections and the engine client's
// outgoing ones read and write through it.
//
//   auto owner = std::make_shared<Session>(...);          // holds the stream and its context
//   Transport t(make_tls_stream(owner, owner->stream), TransportKind::Tls);
//
// Reading: a peer that ends the TCP connection with or without close_notify
// ends the stream (0); other failures are Io with the library's text.
// Writing: the runs of one write go out as one TLS record where possible.
// close() shuts the TCP socket down without a TLS goodbye.

#include "transport/transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>

namespace quenlo::transport::tls {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// `owner` keeps `stream` and whatever it needs (its TLS context) alive for
// as long as the returned stream lives.
std::unique_ptr<ByteStream> make_tls_stream(std::shared_ptr<void> owner, TlsSocket& stream);

}  // namespace quenlo::transport::tls
