#include "transport/packet_io/packet_io.hpp"

#include <array>
#include <vector>

#include "transport/packet_io/try_decode.hpp"

// GCC (with sanitizers) mistakes Asio's recycling coroutine-frame allocator
// for a new/delete mismatch in read_packet's frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quenlo::transport::packet_io {

boost::asio::awaitable<Result<codec::Packet>> read_packet(Transport& transport, ReadBuffer& buffer,
                                                          codec::ProtocolVersion version,
                                                          std::size_t max_packet_size, std::uint8_t* undecodable) {
    for (;;) {
        // A refused packet's bytes may be gone once it is refused: its first byte is taken before.
        const std::uint8_t first = undecodable && !buffer.empty() ? buffer.data().front() : 0;
        auto attempt = try_decode_packet(buffer, version, max_packet_size);
        if (!attempt) {
            if (undecodable) *undecodable = first;
            co_return fail(attempt.error());
        }
        if (*attempt) co_return std::move(**attempt);

        // Bytes land in the buffer itself and count only once the read has
        // completed, so abandoning this wait loses nothing. An empty buffer
        // waits without a block (see ReadBuffer).
        if (buffer.empty()) {
            auto n = co_await transport.read_some(buffer.prepare_idle());
            if (!n) co_return fail(n.error());
            if (*n == 0) co_return fail(MqttError(ErrorKind::ClientClosed));
            buffer.commit_idle(*n);
            continue;
        }
        auto room = buffer.prepare(kReadChunk);
        auto n = co_await transport.read_some(room);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return fail(MqttError(ErrorKind::ClientClosed));
        buffer.commit(*n);
    }
}

Result<std::optional<codec::Packet>> try_read_packet(Transport& transport, ReadBuffer& buffer,
                                                     codec::ProtocolVersion version, std::size_t max_packet_size,
                                                     bool* drained) {
    for (;;) {
        auto attempt = try_decode_packet(buffer, version, max_packet_size);
        if (!attempt) return fail(attempt.error());
        if (*attempt) return std::move(*attempt);
        if (drained && *drained) {
            *drained = false;
            return std::optional<codec::Packet>{};
        }

        // An empty buffer keeps no block: a read that finds nothing (the
        // common case of a woken connection that was idle) costs no
        // allocation, and what it finds gets a block of its size. A block
        // that the messages cut from it keep alive anyway is read on into.
        thread_local std::array<std::uint8_t, ReadBuffer::kIdleRoom> scratch;
        std::span<std::uint8_t> room;
        bool idle = false;
        if (!buffer.empty()) {
            room = buffer.prepare(kReadChunk);
        } else if (room = buffer.shared_tail(); room.size() < ReadBuffer::kIdleRoom) {
            idle = true;
            buffer.release_block();
            room = scratch;
        }
        auto n = transport.try_read_some(room);
        if (!n) return fail(n.error());
        if (!*n) return std::optional<codec::Packet>{};
        if (**n == 0) return fail(MqttError(ErrorKind::ClientClosed));
        if (drained && **n < room.size()) *drained = true;
        if (idle) {
            buffer.append_idle(std::span<const std::uint8_t>(scratch.data(), **n));
        } else {
            buffer.commit(**n);
        }
    }
}

boost::asio::awaitable<Result<void>> write_packet(Transport& transport, const codec::Packet& packet,
                                                  codec::ProtocolVersion version) {
    auto size = codec::encoded_size(packet, version);
    if (!size) co_return fail(size.error());

    std::array<std::uint8_t, 256> small;
    std::vector<std::uint8_t> large;
    std::span<std::uint8_t> out(small.data(), *size);
    if (*size > small.size()) {
        large.resize(*size);
        out = large;
    }
    auto written = codec::encode_to(packet, version, out);
    if (!written) co_return fail(written.error());
    co_return co_await transport.write_and_flush(std::span<const std::uint8_t>(out.data(), *written));
}

boost::asio::awaitable<Result<void>> write_publish(Transport& transport, const codec::EncodedPublish& publish) {
    const auto buffers = publish.buffers();
    co_return co_await transport.write_and_flush(ConstBufferList(buffers.data(), buffers.size()));
}

}  // namespace quenlo::transport::packet_io
