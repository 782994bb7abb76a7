#pragma once
// Two connected in-memory byte streams: a ByteStream pair with no socket
// behind it. Tests drive a connection task through one end and play the
// client on the other, with the ordinary packet reader and writer on both.
//
//   auto [broker_end, client_end] = make_memory_stream_pair("10.0.0.1:5000");
//   Transport broker(std::move(broker_end), TransportKind::Tcp);
//
// Closing either end ends the stream for both: reads then return 0 (end of
// stream) and writes fail with an Io error.
//
// Thread safety: as a socket: one reader and one writer at a time per end.

#include <memory>
#include <string>
#include <utility>

#include "transport/transport.hpp"

namespace quenlo::transport {

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_stream_pair(
    std::string broker_side_peer = "127.0.0.1:50000");

}  // namespace quenlo::transport
