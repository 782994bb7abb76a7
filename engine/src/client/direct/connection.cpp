#include "client/direct/connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/packet_io/packet_io.hpp"

namespace quenlo::client::direct {

namespace asio = boost::asio;

namespace {
std::pair<runtime::Channel<char>::Sender, runtime::Channel<char>::Receiver> make_window(std::uint16_t size) {
    return runtime::Channel<char>::create(size == 0 ? 65535 : size);
}
}  // namespace

Connection::Connection(transport::BrokerTransport transport, transport::packet_io::ReadBuffer buffer,
                       ConnectionSettings settings, asio::any_io_executor executor, IncomingContext incoming)
    : transport_(std::move(transport)),
      buffer_(std::move(buffer)),
      incoming_(std::move(incoming)),
      settings_(settings),
      executor_(std::move(executor)),
      window_(make_window(settings.server_receive_maximum)) {}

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

asio::awaitable<Result<void>> Connection::write_here(std::shared_ptr<Connection> self, codec::Packet packet) {
    auto guard = co_await self->write_lock_.write();
    if (!self->open_.load()) co_return fail(MqttError(ErrorKind::NotConnected));
    co_return co_await transport::packet_io::write_packet(self->transport_, packet, self->settings_.version);
}

asio::awaitable<std::optional<Result<void>>> Connection::try_write(codec::Packet packet) {
    if (!open_.load()) co_return Result<void>(fail(MqttError(ErrorKind::NotConnected)));
    co_return co_await asio::co_spawn(executor_, try_write_here(shared_from_this(), std::move(packet)),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<std::optional<Result<void>>> Connection::try_write_here(std::shared_ptr<Connection> self,
                                                                        codec::Packet packet) {
    auto guard = self->write_lock_.try_write();
    if (!guard) co_return std::nullopt;
    if (!self->open_.load()) co_return Result<void>(fail(MqttError(ErrorKind::NotConnected)));
    co_return co_await transport::packet_io::write_packet(self->transport_, packet, self->settings_.version);
}

asio::awaitable<Result<codec::Packet>> Connection::read() {
    co_return co_await transport::packet_io::read_packet(transport_, buffer_, settings_.version,
                                                         settings_.client_maximum_packet_size);
}

asio::awaitable<Result<void>> Connection::acquire_send_slot(std::uint16_t id) {
    {
        std::lock_guard lock(window_mutex_);
        if (window_ids_.contains(id)) co_return Result<void>{};
    }
    if (!co_await window_.first.send('x')) co_return fail(MqttError(ErrorKind::NotConnected));
    std::lock_guard lock(window_mutex_);
    window_ids_.insert(id);
    co_return Result<void>{};
}

bool Connection::release_send_slot(std::uint16_t id) {
    {
        std::lock_guard lock(window_mutex_);
        if (window_ids_.erase(id) == 0) return false;
    }
    (void)window_.second.try_receive();
    return true;
}

std::vector<std::uint16_t> Connection::close() {
    std::vector<std::uint16_t> in_flight;
    if (!open_.exchange(false)) return in_flight;
    {
        std::lock_guard lock(window_mutex_);
        in_flight.assign(window_ids_.begin(), window_ids_.end());
        window_ids_.clear();
    }
    window_.first.close();
    // The transport belongs to the connection's executor.
    asio::post(executor_, [self = shared_from_this()] { self->transport_.close(); });
    return in_flight;
}

}  // namespace quenlo::client::direct
