/*
 * Serves one connection per coroutine: a CONNECT exchange first, then a loop that races the next
 * packet against the broker's stop and answers by packet type. The connections made through one
 * stub_service share a StubLog, which the test reads while they run. Registration with the monitor
 * spans the time from an accepted CONNECT to the end of the connection.
 */
#pragma once
// Test support: a small stand-in for the MQTT session layer, to exercise the
// listeners with real clients. It answers CONNECT (registering the connection
// with the resource monitor, so admission limits apply), acknowledges PUBLISH,
// PUBREL, SUBSCRIBE and PINGREQ, records what was published, and on the
// broker's stop sends a 5.0 client DISCONNECT 0x8B. A "stuck" stub never
// answers anything after CONNACK and ignores the stop.

#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/server/connection_context.hpp"
#include "codec/packet.hpp"
#include "transport/packet_io/packet_io.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace quenlo::broker::server::testing {

// Shared between connection coroutines and the test, hence the mutex. It is not recursive: add and
// snapshot lock it themselves and must not be called with it held.
struct StubLog {
    std::mutex mutex;
    std::vector<std::string> published;  // "topic=payload"
    // Has no accessor, so readers lock the mutex themselves.
    int connects = 0;

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        published.push_back(std::move(entry));
    }
    // Returns a copy, which the test can examine while further messages arrive.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return published;
    }
};

inline boost::asio::awaitable<Result<void>> serve_stub(transport::BrokerTransport transport, config::SocketAddress peer,
                                                       ConnectionContext ctx, std::shared_ptr<StubLog> log, bool stuck) {
    using namespace boost::asio::experimental::awaitable_operators;
    namespace packet_io = transport::packet_io;
    packet_io::ReadBuffer buffer;
    // The client's version is unknown until CONNECT has been parsed, so V5 is passed for this
    // first read; later calls use the version found below.
    auto first = co_await packet_io::read_packet(transport, buffer, codec::ProtocolVersion::V5, 1 << 20);
    if (!first) co_return fail(first.error());
    auto* connect = std::get_if<codec::ConnectPacket>(&*first);
    if (!connect) co_return fail(MqttError::protocol("first packet is not CONNECT"));
    // A test can make a single client stuck by its id, such as "stuck-1", while others on the same
    // listener behave normally.
    stuck = stuck || connect->client_id.starts_with("stuck");
    const auto version = codec::version_from_level(connect->protocol_level).value_or(codec::ProtocolVersion::V5);
    // From here on, a return must first give the id back, or the monitor would go on counting the
    // connection.
    const auto id = ctx.monitor->register_connection(connect->client_id, peer);
    {
        // The block releases the lock before the next co_await, as a coroutine may resume on
        // another thread and a mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(log->mutex);
        ++log->connects;
    }
    codec::ConnackPacket ok;
    if (!co_await packet_io::write_packet(transport, ok, version)) {
        ctx.monitor->unregister_connection(id);
        co_return fail(MqttError(ErrorKind::ConnectionClosedByPeer));
    }
    if (stuck) {
        // Nothing else can reach this local signal, so the wait is never satisfied and the
        // connection stays registered.
        runtime::ShutdownSignal never;
        co_await never.wait();
    }
    // Stays a success when the stop, a DISCONNECT or a failed answer ends the loop; only a failed
    // read turns it into an error.
    Result<void> result;
    for (;;) {
        // Index 1 means the stop won. The abandoned read may have taken part of a packet, which no
        // longer matters as the loop then ends.
        auto woke = co_await (packet_io::read_packet(transport, buffer, version, 1 << 20) || ctx.shutdown.wait());
        if (woke.index() == 1) {
            // Earlier protocol versions have no DISCONNECT from server to client, so those clients
            // just see the connection close.
            if (version == codec::ProtocolVersion::V5) {
                codec::DisconnectPacket bye{codec::ReasonCode::ServerShuttingDown, {}};
                (void)co_await packet_io::write_packet(transport, bye, version);
            }
            break;
        }
        auto& packet = std::get<0>(woke);
        if (!packet) {
            result = fail(packet.error());
            break;
        }
        std::optional<codec::Packet> answer;
        if (auto* p = std::get_if<codec::PublishPacket>(&*packet)) {
            log->add(std::string(p->topic.view()) + "=" + std::string(p->payload.view()));
            // Only QoS 1 and 2 carry a packet id, so it is read only for them. QoS 0 leaves the
            // answer empty and nothing is sent.
            if (p->qos == codec::QoS::AtLeastOnce) answer = codec::PubackPacket{*p->packet_id};
            if (p->qos == codec::QoS::ExactlyOnce) answer = codec::PubrecPacket{*p->packet_id};
        } else if (auto* r = std::get_if<codec::PubrelPacket>(&*packet)) {
            answer = codec::PubcompPacket{r->packet_id};
        } else if (auto* s = std::get_if<codec::SubscribePacket>(&*packet)) {
            codec::SubackPacket ack{s->packet_id, {}, {}};
            // Granted QoS codes equal the QoS numbers, so each request is granted in full and in
            // order: filters asking for 1 and 0 get codes 1 and 0.
            for (const auto& t : s->subscriptions) ack.reason_codes.push_back(static_cast<codec::ReasonCode>(t.options.qos));
            answer = ack;
        } else if (std::holds_alternative<codec::PingreqPacket>(*packet)) {
            answer = codec::PingrespPacket{};
        } else if (std::holds_alternative<codec::DisconnectPacket>(*packet)) {
            break;
        }
        if (answer && !co_await packet_io::write_packet(transport, *answer, version)) break;
    }
    // Closed before unregistering, so the monitor does not free the place while the connection is
    // still open.
    transport.close();
    ctx.monitor->unregister_connection(id);
    co_return result;
}

inline ServeConnection stub_service(std::shared_ptr<StubLog> log, bool stuck = false) {
    // Each call passes copies on, so an id that switches one connection to stuck leaves the others
    // alone.
    return [log, stuck](transport::BrokerTransport transport, config::SocketAddress peer, ConnectionContext ctx) {
        return serve_stub(std::move(transport), peer, std::move(ctx), log, stuck);
    };
}

}  // namespace quenlo::broker::server::testing
