#pragma once
// Reading and writing whole packets over a Transport.
//
// read_packet: decode a packet from the read buffer if one is complete;
// otherwise read once more (at least 16 KiB of room, or the buffer's small idle
// area while it is empty) straight into the buffer and try again. The end of the stream is ClientClosed; read failures
// are Io with the system's text; framing and body errors are the codec's
// (see try_decode_packet). Bytes read but not decoded stay in the buffer, so
// the next call (or try_decode_packet) starts from them. `undecodable`, when
// given, is set to the first byte (type and flags) of a packet whose framing
// or body the codec refused, so that the caller can name the packet.
//
// write_packet: encode in the given form and write and flush in one write.
// An encoding error is returned before anything is written. Small packets are
// encoded on the coroutine frame, so acknowledgements allocate nothing.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "codec/encode.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "transport/transport.hpp"
#include "transport/packet_io/read_buffer.hpp"

namespace quenlo::transport::packet_io {

inline constexpr std::size_t kReadChunk = 16 * 1024;

boost::asio::awaitable<Result<codec::Packet>> read_packet(Transport& transport, ReadBuffer& buffer,
                                                          codec::ProtocolVersion version,
                                                          std::size_t max_packet_size,
                                                          std::uint8_t* undecodable = nullptr);

// The same without waiting, for streams that wait_for_readiness(): the next
// packet, or nullopt when no whole packet has arrived yet (the bytes of a
// partial one stay in the buffer).
//
// `drained`, when given, saves the read that would only find the stream
// empty: a read that got less than the room it was offered took all the
// stream had, and sets it; a later call that needs more bytes then clears it
// and returns nullopt without reading. The caller's readiness wait (which
// looks at the stream when it is armed) covers bytes that came meanwhile.
Result<std::optional<codec::Packet>> try_read_packet(Transport& transport, ReadBuffer& buffer,
                                                     codec::ProtocolVersion version, std::size_t max_packet_size,
                                                     bool* drained = nullptr);

boost::asio::awaitable<Result<void>> write_packet(Transport& transport, const codec::Packet& packet,
                                                  codec::ProtocolVersion version);

// One PUBLISH encoded once: its head and its shared payload in one gather write.
boost::asio::awaitable<Result<void>> write_publish(Transport& transport, const codec::EncodedPublish& publish);

}  // namespace quenlo::transport::packet_io
