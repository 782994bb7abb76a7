#include "broker/client_handler/client_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "broker/auth/auth_provider.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/client_handler/channel_outbox.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/router/message_router.hpp"
#include "broker/stats/broker_stats.hpp"
#include "log/log.hpp"
#include "runtime/notify.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "quenlo::broker::client_handler";
// Packets read ahead of the handling; a full queue pauses reading.
constexpr std::size_t kPacketQueue = 256;

std::uint16_t server_receive_maximum(const config::BrokerConfig& c) { return c.server_receive_maximum.value_or(65535); }

}  // namespace

ClientHandler::ClientHandler(transport::BrokerTransport transport, config::SocketAddress peer, HandlerContext context)
    : ClientHandler(std::move(transport), peer, std::move(context),
                    OutboundChannel::create(context.config->client_channel_capacity)) {}

ClientHandler::ClientHandler(transport::BrokerTransport transport, config::SocketAddress peer, HandlerContext context,
                             std::pair<OutboundChannel::Sender, OutboundChannel::Receiver> outbound)
    : transport_(std::move(transport)),
      peer_(peer),
      peer_text_(config::format_socket_address(peer)),
      ctx_(std::move(context)),
      writer_(ctx_.stats.get()),
      outbound_tx_(std::move(outbound.first)),
      outbound_rx_(std::move(outbound.second)),
      inbound_(server_receive_maximum(*ctx_.config)),
      aliases_(ctx_.config->topic_alias_maximum) {}

ClientHandler::~ClientHandler() {
    if (client_id_) QLOG_DEBUG(kTarget, fmt::format("Client handler dropped for {}", *client_id_));
    if (counted_connected_) ctx_.stats->on_client_disconnected();
    transport_.close();
}

asio::awaitable<Result<void>> ClientHandler::run(std::unique_ptr<ClientHandler> handler) {
    // Each phase is a coroutine of its own: what one needs is not kept in
    // this frame, which lives as long as the connection.
    if (Result<void> started = co_await handler->start(); !started) co_return started;
    LoopEnd end = co_await handler->serve();
    handler->transport_.close();
    co_await handler->finish(end.taken_over);
    handler.reset();
    co_return std::move(end.result);
}

asio::awaitable<Result<void>> ClientHandler::start() {
    QLOG_DEBUG(kTarget, fmt::format("Client handler started for {} ({})", peer_text_, transport_.kind_name()));
    QLOG_TRACE(kTarget,
               fmt::format("Waiting for CONNECT packet with {}s timeout",
                           std::chrono::duration_cast<std::chrono::seconds>(ctx_.connect_timeout).count()));

    Result<void> connected = co_await connect_within_deadline();
    if (!connected) co_return fail(connected.error());

    QLOG_INFO(kTarget, fmt::format("Client {} connected from {} ({})", client_id(), peer_text_, transport_.kind_name()));
    if (transport_.kind() == transport::TransportKind::Tls && transport_.has_verified_client_certificate()) {
        QLOG_DEBUG(kTarget, fmt::format("Client certificate: {}", "Client certificate provided"));
    }
    register_connection();
    co_return Result<void>{};
}

// Not a coroutine: a frame of its own around the loop would live as long.
asio::awaitable<ClientHandler::LoopEnd> ClientHandler::serve() {
    if (transport_.waits_for_readiness()) return service_loop(nullptr);
    return serve_with_reader();
}

asio::awaitable<ClientHandler::LoopEnd> ClientHandler::serve_with_reader() {
    // The reader runs on this task's strand beside the service loop.
    auto [events_tx, events_rx] = PacketChannel::create(kPacketQueue);
    runtime::ShutdownSignal reader_done;
    asio::co_spawn(co_await asio::this_coro::executor, reader(std::move(events_tx), reader_done), asio::detached);
    LoopEnd end = co_await service_loop(&events_rx);
    // Stop the reader: no more packets are taken, and the stream is closed.
    events_rx.close();
    transport_.close();
    co_await reader_done.wait();
    co_return end;
}

asio::awaitable<void> ClientHandler::finish(bool taken_over) {
    co_await cleanup(taken_over);
    QLOG_INFO(kTarget, fmt::format("Client {} disconnected", client_id()));
}

// A coroutine of its own, so that the timer and the race are gone once the
// connection is being served.
asio::awaitable<Result<void>> ClientHandler::connect_within_deadline() {
    // The whole connect phase, authentication and session included, runs under one deadline.
    asio::steady_timer deadline(co_await asio::this_coro::executor, ctx_.connect_timeout);
    boost::system::error_code timer_ec;
    auto phase = co_await (connect_phase() || deadline.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
    if (phase.index() == 1) {
        QLOG_WARN(kTarget, fmt::format("Connect timeout from {}", peer_text_));
        co_return fail(MqttError(ErrorKind::Timeout));
    }
    if (auto& r = std::get<0>(phase); !r) {
        const MqttError& e = r.error();
        if (e.to_string().find("Connection closed") != std::string::npos) {
            QLOG_INFO(kTarget, fmt::format("Client disconnected during connect phase: {}", e.to_string()));
            QLOG_DEBUG(kTarget, fmt::format("Connection closed error details: {}", e.debug_string()));
        } else {
            QLOG_WARN(kTarget, fmt::format("Connect error: {}", e.to_string()));
            QLOG_DEBUG(kTarget, fmt::format("Connect error details: {}", e.debug_string()));
        }
        co_return fail(e);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ClientHandler::connect_phase() {
    auto first = co_await transport::packet_io::read_packet(transport_, read_buf_, codec::ProtocolVersion::V5,
                                                            ctx_.config->max_packet_size);
    if (!first) co_return fail(first.error());
    auto* connect = std::get_if<codec::ConnectPacket>(&*first);
    if (!connect) co_return fail(MqttError::protocol("Expected CONNECT packet"));
    auto handled = co_await handle_connect(std::move(*connect));
    if (!handled) {
        MqttError error = co_await answer_failure(std::move(handled.error()));
        co_return fail(std::move(error));
    }
    co_return Result<void>{};
}

void ClientHandler::register_connection() {
    monitor_id_ = ctx_.monitor->register_connection(*client_id_, peer_);
    ctx_.stats->on_client_connected();
    counted_connected_ = true;
    signals_ = std::make_shared<Signals>();
    registration_ = ctx_.router->register_client(*client_id_, std::make_shared<ChannelOutbox>(outbound_tx_),
                                                 [signals = signals_] {
                                                     signals->taken_over.store(true, std::memory_order_release);
                                                     signals->wake.notify();
                                                 });
}

asio::awaitable<void> ClientHandler::reader(PacketChannel::Sender events, runtime::ShutdownSignal done) {
    const auto max_packet_size = ctx_.config->max_packet_size;
    try {
        for (;;) {
            auto packet = co_await transport::packet_io::read_packet(transport_, read_buf_, version_, max_packet_size);
            const bool last = !packet;
            if (!co_await events.send(std::move(packet)) || last) break;
        }
    } catch (...) {
        // Cancelled with the task: the service loop is gone as well.
    }
    done.trigger();
}

}  // namespace quenlo::broker::client_handler
