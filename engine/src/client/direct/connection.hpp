#pragma once
// One established connection of the client: its transport, what the server's
// CONNACK allowed, and the serialised writer. Our QoS 1/2 messages in flight
// are the client's outgoing window (client_state.hpp), kept to the Receive
// Maximum of the current connection's server.
//
// I/O of the transport happens on the connection's executor only: the reader
// task runs there, and write() hops there from whatever task publishes, so a
// TLS or WebSocket stream never sees two threads. Writers queue on an
// asynchronous lock, so packets never interleave on the wire.
//
//   auto conn = std::make_shared<Connection>(std::move(transport), std::move(buffer), settings, executor);
//   co_await conn->write(publish);
//   conn->close();                          // true the first time
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/connection_events.hpp"
#include "client/direct/incoming.hpp"
#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"
#include "runtime/async_rw_lock.hpp"
#include "transport/transport.hpp"
#include "transport/packet_io/read_buffer.hpp"

namespace quenlo::client::direct {

// What one connection was granted.
struct ConnectionSettings {
    codec::ProtocolVersion version = codec::ProtocolVersion::V5;
    std::uint64_t generation = 0;
    // The server's Maximum Packet Size (what we may send) and Receive Maximum.
    std::uint32_t server_maximum_packet_size = 268435456;
    std::uint16_t server_receive_maximum = 65535;
    std::optional<codec::QoS> server_maximum_qos;
    // Our own Maximum Packet Size: larger incoming packets are refused.
    std::uint32_t client_maximum_packet_size = 268435456;
    std::uint16_t keep_alive_secs = 0;  // 0: no keep-alive
    bool session_present = false;       // the server resumed the session
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(transport::Transport transport, transport::packet_io::ReadBuffer buffer,
               ConnectionSettings settings, boost::asio::any_io_executor executor, IncomingContext incoming = IncomingContext());
    ~Connection();

    const ConnectionSettings& settings() const { return settings_; }
    std::uint64_t generation() const { return settings_.generation; }
    boost::asio::any_io_executor executor() const { return executor_; }
    bool is_open() const { return open_.load(); }

    // Encodes and writes one packet, after the packets queued before it.
    boost::asio::awaitable<Result<void>> write(codec::Packet packet);
    // The same for several packets in one write, in their order.
    boost::asio::awaitable<Result<void>> write_many(std::vector<codec::Packet> packets);
    // The same without queueing: none when another write holds the writer.
    boost::asio::awaitable<std::optional<Result<void>>> try_write(codec::Packet packet);
    // Reading, for the reader task only (on the connection's executor).
    boost::asio::awaitable<Result<codec::Packet>> read();
    // The packet whose bytes the last failed read() could not decode, if that is what failed.
    std::optional<codec::PacketType> undecodable_packet() const;
    // Kept once (the first cause wins) for whoever watches the client; none
    // while the connection is open, or when this side ended it.
    void record_end(ConnectionEnd end);
    std::optional<ConnectionEnd> end() const;
    // The rules' state of this connection, for the reader task only.
    IncomingContext& incoming() { return incoming_; }

    // Ends the connection: the transport closes (the reader sees it), and
    // writes fail from now on. True for the call that ended it.
    bool close();

private:
    static boost::asio::awaitable<Result<void>> write_here(std::shared_ptr<Connection> self, codec::Packet packet);
    static boost::asio::awaitable<Result<void>> write_many_here(std::shared_ptr<Connection> self,
                                                                std::vector<codec::Packet> packets);
    static boost::asio::awaitable<std::optional<Result<void>>> try_write_here(std::shared_ptr<Connection> self,
                                                                              codec::Packet packet);

    transport::Transport transport_;
    transport::packet_io::ReadBuffer buffer_;
    IncomingContext incoming_;
    const ConnectionSettings settings_;
    boost::asio::any_io_executor executor_;
    runtime::AsyncRwLock write_lock_;
    std::atomic<bool> open_{true};
    std::uint8_t undecodable_ = 0;  // the reader's
    mutable std::mutex end_mutex_;
    std::optional<ConnectionEnd> end_;
};

}  // namespace quenlo::client::direct
