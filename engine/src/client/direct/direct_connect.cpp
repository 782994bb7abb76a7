/*
 * Replaces a client's connection with a new one over an already open transport. The old connection
 * is taken down first, then the handshake runs on a copy of the options. What the CONNACK grants
 * is merged with those options into settings, and the Connection built from them goes into the
 * state before its tasks start. The state's mutex is released before each co_await, so the state
 * can change in between, and the last step checks for that.
 */
#include "client/direct/direct_connect.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "client/direct/handshake.hpp"
#include "client/direct/keepalive.hpp"
#include "client/direct/reader.hpp"
#include "client/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::client::direct {

namespace asio = boost::asio;

// Takes the connection and both handles out under the lock, then aborts and ends them with the
// lock released, since ending a connection may need the mutex too. With nothing connected, the
// aborts run on empty handles and end_connection is skipped.
void stop_connection(ClientState& state) {
    std::shared_ptr<Connection> previous;
    runtime::TaskHandle reader, keepalive;
    {
        std::lock_guard lock(state.mutex);
        previous = std::move(state.connection);
        state.connection.reset();
        reader = std::move(state.reader_task);
        keepalive = std::move(state.keepalive_task);
        state.reader_task = {};
        state.keepalive_task = {};
        state.ping = {};
    }
    reader.abort();
    keepalive.abort();
    if (previous) end_connection(state, *previous);
    state.connected = false;
}

asio::awaitable<Result<bool>> direct_connect(std::shared_ptr<ClientState> state, transport::Transport transport) {
    stop_connection(*state);
    ConnectOptions options;
    std::shared_ptr<AuthHandler> auth_handler;
    {
        std::lock_guard lock(state->mutex);
        options = state->options;
        auth_handler = state->auth_handler;
    }
    transport::packet_io::ReadBuffer buffer;
    std::optional<codec::ConnackPacket> refused;
    auto shaken = co_await perform_handshake(transport, buffer, options, auth_handler, &refused);
    if (!shaken) {
        // Other refusals leave redirect_reference as it was. These two overwrite it, with nullopt
        // when the CONNACK has no Server Reference.
        if (refused && (refused->reason_code == codec::ReasonCode::UseAnotherServer ||
                        refused->reason_code == codec::ReasonCode::ServerMoved)) {
            auto reference = refused->properties.string(codec::PropertyId::ServerReference);
            std::lock_guard lock(state->mutex);
            state->redirect_reference = reference ? std::optional<std::string>(reference->str()) : std::nullopt;
        }
        transport.close();
        co_return fail(shaken.error());
    }
    const codec::ConnackPacket& connack = shaken->connack;
    const auto& props = connack.properties;

    ConnectionSettings settings;
    settings.version = options.version();
    if (auto max_qos = props.integer(codec::PropertyId::MaximumQoS)) {
        settings.server_maximum_qos = codec::qos_from(static_cast<std::uint8_t>(*max_qos));
        QLOG_DEBUG(kDirectTarget, fmt::format("Server maximum QoS: {}", *max_qos));
    }
    // A zero is passed over here and for the Receive Maximum, so the default in ConnectionSettings
    // stays, as it does when the property is absent.
    if (auto v = props.integer(codec::PropertyId::MaximumPacketSize); v && *v > 0) settings.server_maximum_packet_size = *v;
    if (auto v = props.integer(codec::PropertyId::ReceiveMaximum); v && *v > 0)
        settings.server_receive_maximum = static_cast<std::uint16_t>(*v);
    settings.client_maximum_packet_size = options.effective_maximum_packet_size();
    // Same function and same options as in build_connect, so this is the value the CONNECT
    // carried. With 90 requested and a Server Keep Alive of 30 the result is 30; a server value of
    // 0 means no keep-alive task.
    const std::uint16_t requested = clamp_keep_alive(options);
    if (auto server = props.integer(codec::PropertyId::ServerKeepAlive)) {
        QLOG_DEBUG(kDirectTarget,
                   fmt::format("Server overrode keep-alive: requested={}s, negotiated={}s", requested, *server));
        settings.keep_alive_secs = static_cast<std::uint16_t>(*server);
    } else {
        settings.keep_alive_secs = requested;
    }
    settings.session_present = connack.session_present;
    // fetch_add returns the old value, so a counter at 4 gives this connection 5. A failed
    // handshake returns earlier and uses up no number.
    settings.generation = state->connection_generation.fetch_add(1) + 1;

    auto executor = co_await asio::this_coro::executor;
    // The read buffer moves along with the transport because it may already hold bytes that came
    // right behind the CONNACK.
    auto connection = std::make_shared<Connection>(std::move(transport), std::move(buffer), settings, executor,
                                                   IncomingContext(options.topic_alias_maximum.value_or(0),
                                                                   options.codec_registry));
    QLOG_DEBUG(kDirectTarget, "Starting background tasks (packet reader and keepalive)");
    {
        std::lock_guard lock(state->mutex);
        state->connection = connection;
        state->outgoing.set_receive_maximum(settings.server_receive_maximum);
        // Before anything held can go out on it.
        state->held.connected(settings.session_present);
        state->ping = {};
        state->connected = true;
    }
    // Started outside the lock: a task runs at once up to its first wait, and
    // the reader of a connection that has ended already takes the lock to end it.
    runtime::TaskHandle reader = runtime::spawn(executor, packet_reader_task(state, connection));
    runtime::TaskHandle keepalive;
    if (settings.keep_alive_secs == 0) {
        QLOG_DEBUG(kDirectTarget, "💓 KEEPALIVE - Disabled (interval is zero)");
    } else {
        keepalive = runtime::spawn(executor, keepalive_task(state, connection, options.keepalive_config.value_or(KeepaliveConfig{})));
    }
    {
        std::lock_guard lock(state->mutex);
        // stop_connection may have run since the state was filled, and another connection may be
        // in place. Storing the handles then would overwrite the newer ones and leave these tasks
        // with nobody to abort them.
        if (state->connection == connection) {
            state->reader_task = std::move(reader);
            state->keepalive_task = std::move(keepalive);
        } else {  // stopped meanwhile
            reader.abort();
            keepalive.abort();
        }
    }
    QLOG_DEBUG(kDirectTarget, "Background tasks started successfully");
    co_return connack.session_present;
}

}  // namespace quenlo::client::direct
