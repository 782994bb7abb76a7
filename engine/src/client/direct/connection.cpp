/*
 * Runs the packet traffic of one MQTT connection on its executor and ends it once. The write calls
 * check open_, hop to the executor through a static coroutine, get the writer lock there and check
 * open_ again before they touch the transport. read() neither hops nor locks, so its caller must
 * already be on the executor and be the sole reader. close() clears open_ before it posts the
 * closing of the transport, so a writer that gets the lock later gives up with NotConnected.
 */
#include "client/direct/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/encode.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::client::direct {

namespace asio = boost::asio;

Connection::Connection(transport::Transport transport, transport::packet_io::ReadBuffer buffer,
                       ConnectionSettings settings, asio::any_io_executor executor, IncomingContext incoming)
    : transport_(std::move(transport)),
      buffer_(std::move(buffer)),
      incoming_(std::move(incoming)),
      settings_(settings),
      executor_(std::move(executor)) {}

Connection::~Connection() { transport_.close(); }

asio::awaitable<Result<void>> Connection::write(codec::Packet packet) {
    if (!open_.load()) co_return fail(MqttError(ErrorKind::NotConnected));
    // The hop is not cancellable: Asio's co_spawn cancellation handler can
    // outlive its operation when the caller races the write (the keep-alive's
    // deadline), and a write cut halfway would break the stream anyway. Ending
    // the connection closes the transport, which ends a write that hangs.
    co_return co_await asio::co_spawn(executor_, write_here(shared_from_this(), std::move(packet)),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// The coroutine frame owns self, so the connection outlives the operation even when the caller
// drops its own reference meanwhile.
asio::awaitable<Result<void>> Connection::write_here(std::shared_ptr<Connection> self, codec::Packet packet) {
    auto guard = co_await self->write_lock_.write();
    // close() may have run during the hop or the wait for the lock, so the caller's earlier check
    // no longer counts.
    if (!self->open_.load()) co_return fail(MqttError(ErrorKind::NotConnected));
    co_return co_await transport::packet_io::write_packet(self->transport_, packet, self->settings_.version);
}

asio::awaitable<Result<void>> Connection::write_many(std::vector<codec::Packet> packets) {
    if (!open_.load()) co_return fail(MqttError(ErrorKind::NotConnected));
    co_return co_await asio::co_spawn(executor_, write_many_here(shared_from_this(), std::move(packets)),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<Result<void>> Connection::write_many_here(std::shared_ptr<Connection> self,
                                                          std::vector<codec::Packet> packets) {
    std::vector<std::uint8_t> bytes;
    for (const auto& packet : packets) {
        // All packets are encoded before the lock is taken: one that fails to encode ends the call
        // with nothing written, and other writers do not wait for the encoding.
        if (auto encoded = codec::encode(packet, self->settings_.version, bytes); !encoded) co_return fail(encoded.error());
    }
    auto guard = co_await self->write_lock_.write();
    if (!self->open_.load()) co_return fail(MqttError(ErrorKind::NotConnected));
    co_return co_await self->transport_.write_and_flush(std::span<const std::uint8_t>(bytes));
}

asio::awaitable<std::optional<Result<void>>> Connection::try_write(codec::Packet packet) {
    if (!open_.load()) co_return Result<void>(fail(MqttError(ErrorKind::NotConnected)));
    co_return co_await asio::co_spawn(executor_, try_write_here(shared_from_this(), std::move(packet)),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<std::optional<Result<void>>> Connection::try_write_here(std::shared_ptr<Connection> self,
                                                                        codec::Packet packet) {
    auto guard = self->write_lock_.try_write();
    // A busy writer gives none, which callers can tell from a failed write.
    if (!guard) co_return std::nullopt;
    if (!self->open_.load()) co_return Result<void>(fail(MqttError(ErrorKind::NotConnected)));
    co_return co_await transport::packet_io::write_packet(self->transport_, packet, self->settings_.version);
}

asio::awaitable<Result<codec::Packet>> Connection::read() {
    // Cleared first, so a type left by an earlier read is not reported for this one.
    undecodable_ = 0;
    co_return co_await transport::packet_io::read_packet(transport_, buffer_, settings_.version,
                                                         settings_.client_maximum_packet_size, &undecodable_);
}

std::optional<codec::PacketType> Connection::undecodable_packet() const {
    // The packet type is the high half of the first header byte: 0x32 >> 4 is 3, a PUBLISH. Type 0
    // is reserved in MQTT, so the cleared value can stand for none.
    const std::uint8_t type = undecodable_ >> 4;
    if (type == 0) return std::nullopt;
    return static_cast<codec::PacketType>(type);
}

void Connection::record_end(ConnectionEnd end) {
    std::lock_guard lock(end_mutex_);
    if (!end_) end_ = std::move(end);
}

std::optional<ConnectionEnd> Connection::end() const {
    std::lock_guard lock(end_mutex_);
    return end_;
}

bool Connection::close() {
    // The exchange lets one of several racing callers see true, so the closing is posted once.
    if (!open_.exchange(false)) return false;
    // The transport belongs to the connection's executor.
    asio::post(executor_, [self = shared_from_this()] { self->transport_.close(); });
    return true;
}

}  // namespace quenlo::client::direct
