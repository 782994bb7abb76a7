/*
 * Implements the client's public calls as steps over one shared ClientState, which holds the
 * options, session, callbacks, TLS settings and current connection. A connect stores its options
 * and address there under the connect lock and then hands over to the connect helpers, while
 * publish, subscribe and unsubscribe go through the request functions in direct. Each coroutine
 * first copies the shared pointer, so the state lives until the coroutine has finished.
 * open_publish and resume_publish serve a caller that writes to the connection itself and only
 * needs identifiers and acknowledgements kept for it.
 */
#include "client/mqtt_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "client/connect_to_address.hpp"
#include "client/direct/client_state.hpp"
#include "client/direct/direct_connect.hpp"
#include "client/direct/requests.hpp"
#include "client/error_classification.hpp"
#include "client/log_target.hpp"
#include "codec/encode.hpp"
#include "codec/topic.hpp"
#include "log/log.hpp"

namespace quenlo::client {

namespace asio = boost::asio;

namespace {

// The payload as the client's default codec encodes it, with the codec's
// Content Type; unchanged without a registry or with `skip`.
Result<void> encode_with_codec(direct::ClientState& state, codec::PublishPacket& publish, bool skip) {
    if (skip) return {};
    std::shared_ptr<const payload::CodecRegistry> codecs;
    {
        // Only the pointer is copied under the mutex. The shared ownership keeps the registry
        // alive while the payload is encoded without the lock.
        std::lock_guard lock(state.mutex);
        codecs = state.options.codec_registry;
    }
    if (!codecs) return {};
    auto encoded = codecs->encode_payload(publish.payload);
    if (!encoded) return fail(encoded.error());
    publish.payload = std::move(encoded->payload);
    // When the codec names no Content Type, the properties stay as the caller set them.
    if (encoded->content_type) return publish.properties.set_string(codec::PropertyId::ContentType, *encoded->content_type);
    return {};
}

}  // namespace

// Goes through with_options() and the move constructor, so that the state is created in one place
// for both ways of making a client.
MqttClient::MqttClient(std::string client_id) : MqttClient(with_options(options_for_new(std::move(client_id)))) {}

// A function of its own because the delegating constructor has no room for a statement before its
// target runs. The identifier is logged first, since the next step moves it away.
ConnectOptions MqttClient::options_for_new(std::string client_id) {
    QLOG_TRACE("quenlo::client::builders", "MQTT CLIENT - new() method called", {{"client_id", client_id}});
    return ConnectOptions(std::move(client_id));
}

MqttClient MqttClient::with_options(ConnectOptions options) {
    QLOG_TRACE("quenlo::client::builders", "MQTT CLIENT - with_options() method called", {{"client_id", options.client_id}});
    return MqttClient(std::make_shared<direct::ClientState>(std::move(options)));
}

MqttClient::~MqttClient() {
    // A client that was moved from has a null state and nothing to stop.
    if (!state_) return;
    // Set before the connection is stopped, so that whoever reacts to its end already finds
    // reconnection switched off.
    state_->reconnect_stopped = true;
    direct::stop_connection(*state_);
}

std::string MqttClient::client_id() const { return state_->session.client_id(); }

bool MqttClient::is_connected() const { return state_->connected.load(); }

void MqttClient::set_auth_handler(std::shared_ptr<direct::AuthHandler> handler) {
    std::lock_guard lock(state_->mutex);
    state_->auth_handler = std::move(handler);
}

void MqttClient::set_message_receiver(std::function<asio::awaitable<void>(codec::PublishPacket)> receiver) {
    state_->receiver = std::move(receiver);
}

asio::awaitable<Result<void>> MqttClient::connect_with_options(std::string address, ConnectOptions options) {
    auto state = state_;
    QLOG_DEBUG(kTarget, "connect_with_options",
               {{"address", address}, {"client_id", options.client_id}, {"clean_start", options.clean_start ? "true" : "false"}});
    // Connects run one at a time. The connected check comes after the lock, so a second caller
    // that waited here while the first one succeeded gets AlreadyConnected instead of opening
    // another connection.
    auto guard = co_await state->connect_lock.write();
    if (state->connected.load()) co_return fail(MqttError(ErrorKind::AlreadyConnected));
    {
        std::lock_guard lock(state->mutex);
        // The session's identifier and limits are those the client was made with.
        options.client_id = state->session.client_id();
        // Copied rather than moved, because options.reconnect is read again after the attempt. The
        // address is stored with it under the same lock, so the two belong to the same call.
        state->options = options;
        state->last_address = address;
    }
    // Clears what an earlier disconnect() left behind, as that call sets the flag and a client may
    // connect again after it.
    state->reconnect_stopped = false;
    auto connected = co_await connect_to_address(state, address);
    // The lock covers the attempt only. Starting the monitor below happens after its release, with
    // the local copy of the options.
    guard.unlock();
    const auto executor = co_await asio::this_coro::executor;
    if (connected) {
        QLOG_DEBUG(kTarget, "Successful connection, starting monitor task for future disconnections");
        if (options.reconnect.enabled) start_connection_monitor(state, executor);
        co_return Result<void>{};
    }
    const auto& error = connected.error();
    // The fixed category table decides here, not the categories in the stored ErrorRecoveryConfig.
    // For example, a CONNACK 0x88 is category 1 and leads to the monitor, while 0x87 is category 8
    // and ends the matter with the returned error.
    if (!is_recoverable(error)) {
        QLOG_DEBUG(kTarget, "Initial connection failed with non-recoverable error, not starting background reconnection",
                   {{"error", error.to_string()}});
    } else if (options.reconnect.enabled) {
        QLOG_DEBUG(kTarget, "Initial connection failed with recoverable error, starting background reconnection",
                   {{"error", error.to_string()}});
        start_connection_monitor(state, executor);
    } else {
        QLOG_DEBUG(kTarget, "Initial connection failed with recoverable error, but automatic reconnection is disabled",
                   {{"error", error.to_string()}});
    }
    // Returned even when the monitor has just been started, so a failed result does not mean that
    // the client stays disconnected. A caller that retries by itself may find the client already
    // connected.
    co_return fail(error);
}

asio::awaitable<Result<void>> MqttClient::connect_with_tls(ClientTlsConfig tls, ConnectOptions options) {
    auto state = state_;
    // Takes the same lock as connect_with_options(), so the two kinds of connect exclude each
    // other as well.
    auto guard = co_await state->connect_lock.write();
    if (state->connected.load()) co_return fail(MqttError(ErrorKind::AlreadyConnected));
    {
        std::lock_guard lock(state->mutex);
        options.client_id = state->session.client_id();
        state->options = options;
        // Host name and port without a scheme: the name "broker.local" with port 8883 is kept as
        // "broker.local:8883". The port comes from the socket address, the name from the settings.
        state->last_address = fmt::format("{}:{}", tls.hostname, tls.addr.port());
        // Has to be a copy made before the attempt, which moves the settings into the connect
        // helper.
        state->tls_config = tls;
    }
    state->reconnect_stopped = false;
    auto connected = co_await connect_with_tls_config(state, std::move(tls));
    if (connected) co_return Result<void>{};
    if (options.reconnect.enabled) {
        // This event is sent only when the caller had asked for reconnection. Otherwise the
        // returned error is all that this branch adds.
        emit_connection_event(*state, {ConnectionEvent::Disconnected{connected.error().to_string()}});
        QLOG_WARN(kTarget, "Automatic reconnection with custom TLS config is not yet supported");
    }
    co_return fail(connected.error());
}

void MqttClient::set_tls_config(ClientTlsConfig tls) {
    std::lock_guard lock(state_->mutex);
    state_->tls_config = std::move(tls);
}

void MqttClient::set_tls_config(std::optional<std::string> cert_pem, std::optional<std::string> key_pem,
                                std::optional<std::string> ca_pem) {
    constexpr std::string_view kBuilders = "quenlo::client::builders";
    QLOG_DEBUG(kBuilders, fmt::format("set_tls_config called - cert: {}, key: {}, ca: {}", cert_pem.has_value(),
                                      key_pem.has_value(), ca_pem.has_value()));
    // Builds the settings aside and leaves at the first step that fails, so the stored ones are
    // replaced as a whole or not at all. With all three texts absent the result is a default
    // configuration, which then replaces whatever was stored.
    auto built = [&]() -> Result<ClientTlsConfig> {
        ClientTlsConfig tls;
        if (ca_pem) {
            if (auto r = tls.load_ca_certs_pem(*ca_pem); !r) return fail(r.error());
            QLOG_DEBUG(kBuilders, fmt::format("Loaded CA cert, has {} certs", tls.ca_certs->size()));
        }
        // The two flags differ exactly when one text is given without the other. Both absent is
        // allowed and means no client certificate, so the key can be read below after testing the
        // certificate alone.
        if (cert_pem.has_value() != key_pem.has_value())
            return fail(MqttError(ErrorKind::Configuration, "Client certificate and key must be set together"));
        if (cert_pem) {
            if (auto r = tls.load_client_certs_pem(*cert_pem); !r) return fail(r.error());
            if (auto r = tls.load_client_key_pem(*key_pem); !r) return fail(r.error());
            QLOG_DEBUG(kBuilders, "Loaded client cert and key");
        }
        return tls;
    }();
    if (!built) {
        QLOG_ERROR(kBuilders, "Failed to set TLS config: " + built.error().to_string());
        return;
    }
    // The other overload takes the mutex for the assignment. Reading the PEM texts above is done
    // without it, so other calls are not held up.
    set_tls_config(std::move(*built));
    QLOG_DEBUG(kBuilders, "TLS config stored");
}

bool MqttClient::insecure() const {
    std::lock_guard lock(state_->mutex);
    return state_->insecure;
}

void MqttClient::set_insecure(bool insecure) {
    std::lock_guard lock(state_->mutex);
    state_->insecure = insecure;
}

void MqttClient::add_connection_listener(ConnectionListener listener) {
    state_->connection_listeners.add(std::move(listener));
}

// Returns a copy taken under the mutex. Changing it has no effect on the client until it is handed
// to set_error_recovery().
ErrorRecoveryConfig MqttClient::error_recovery() const {
    std::lock_guard lock(state_->mutex);
    return state_->error_recovery;
}

void MqttClient::set_error_recovery(ErrorRecoveryConfig config) {
    std::lock_guard lock(state_->mutex);
    state_->error_recovery = std::move(config);
}

void MqttClient::set_quic_settings(QuicSettings settings) {
    std::lock_guard lock(state_->mutex);
    state_->quic = std::move(settings);
}

QuicSettings MqttClient::quic_settings() const {
    std::lock_guard lock(state_->mutex);
    return state_->quic;
}

asio::awaitable<Result<std::optional<std::uint16_t>>> MqttClient::publish(std::string topic, codec::SharedBytes payload,
                                                                          PublishOptions options) {
    auto state = state_;
    QLOG_DEBUG(kTarget, "Publishing MQTT message",
               {{"client_id", state->session.client_id()}, {"topic", topic}, {"payload_len", std::to_string(payload.size())},
                {"qos", std::to_string(codec::qos_value(options.qos))}, {"retain", options.retain ? "true" : "false"}});
    // Checked first, so that a bad topic is neither queued nor sent. This return also bypasses the
    // error line logged at the end.
    if (!codec::validate_topic_name(topic)) co_return fail(MqttError(ErrorKind::InvalidTopicName, topic));
    codec::PublishPacket publish;
    publish.topic = codec::SharedString(topic);
    publish.payload = std::move(payload);
    publish.qos = options.qos;
    publish.retain = options.retain;
    publish.properties = std::move(options.properties);

    // The default outcome when no branch below replaces it: a QoS 0 publish, or any publish of a
    // clean-start session, made while disconnected.
    Result<std::optional<std::uint16_t>> result = fail(MqttError(ErrorKind::NotConnected));
    if (!state->connected.load()) {
        // Queueing needs both an acknowledged QoS and a session that is kept. With clean_start
        // false, QoS 1 is queued and QoS 0 is refused; with clean_start true, both are refused
        // with NotConnected.
        if (options.qos != codec::QoS::AtMostOnce && !state->session.clean_start()) {
            auto queued = direct::queue_offline_publish(*state, std::move(publish));
            if (queued) co_return std::optional<std::uint16_t>(*queued);
            result = fail(queued.error());
        }
    } else if (auto encoded = encode_with_codec(*state, publish, options.skip_codec); !encoded) {
        result = fail(encoded.error());
    } else {
        result = co_await direct::publish_connected(state, std::move(publish));
        // The first test asks for success, the second for an identifier. Success without an
        // identifier is a QoS 0 message, which has none.
        if (result && *result) {
            QLOG_DEBUG(kTarget, "Published QoS1/2 message",
                       {{"client_id", state->session.client_id()}, {"topic", topic}, {"packet_id", std::to_string(**result)}});
        } else if (result) {
            QLOG_DEBUG(kTarget, "Published QoS0 message", {{"client_id", state->session.client_id()}, {"topic", topic}});
        }
    }
    if (!result) {
        QLOG_ERROR(kTarget, "Failed to publish MQTT message",
                   {{"client_id", state->session.client_id()}, {"topic", topic}, {"error", result.error().to_string()}});
    }
    co_return result;
}

asio::awaitable<Result<std::pair<std::uint16_t, codec::QoS>>> MqttClient::subscribe(std::string filter,
                                                                                    codec::SubscriptionOptions options,
                                                                                    callback::MessageCallback callback,
                                                                                    bool is_inline) {
    auto state = state_;
    QLOG_DEBUG(kTarget, "Subscribing to MQTT topic",
               {{"client_id", state->session.client_id()}, {"topic_filter", filter},
                {"qos", std::to_string(codec::qos_value(options.qos))}});
    // Registered before the SUBSCRIBE is written, because a server may send matching messages even
    // ahead of its SUBACK, and they need a callback by then. The identifier ties the callback to
    // the active subscription, and the failure path below uses it to find that entry.
    const auto id = state->callbacks.register_callback(filter, std::move(callback), is_inline);
    // Built apart: GCC 12 cannot keep a braced list's array in a coroutine frame.
    std::vector<codec::TopicSubscription> filters;
    filters.push_back({filter, options});
    auto granted = co_await direct::direct_subscribe(state, std::move(filters), {}, id, false);
    // Stands when the request succeeds but brings back an empty list. One filter is sent, so only
    // the first answer is read.
    Result<std::pair<std::uint16_t, codec::QoS>> result = fail(MqttError::protocol("No results returned for subscription"));
    if (!granted) {
        result = fail(granted.error());
    } else if (!granted->empty()) {
        result = granted->front();
    }
    // Takes back what was set up for this call. An entry left in active_subscriptions would be
    // sent again after a reconnection although the caller was told that the subscription failed.
    // The mutex is released at the end of this block, before anything is logged.
    if (!result) {
        state->callbacks.unregister_callbacks(filter);
        std::lock_guard lock(state->mutex);
        std::erase_if(state->active_subscriptions,
                      [&](const direct::ActiveSubscription& s) { return s.callback_id == id; });
    }
    if (!result) {
        // A request cut short by the connection's end is no failure of its
        // own: the end is told by whoever watches the connection (a bridge
        // says why, once), not once more for every request it cut.
        const log::Level level = state->connected.load() ? log::Level::Error : log::Level::Debug;
        QLOG_AT(level, kTarget, "Failed to subscribe to MQTT topic",
                {{"client_id", state->session.client_id()}, {"topic_filter", filter}, {"error", result.error().to_string()}});
    } else {
        QLOG_DEBUG(kTarget, "Successfully subscribed to MQTT topic",
                   {{"client_id", state->session.client_id()}, {"topic_filter", filter},
                    {"packet_id", std::to_string(result->first)}, {"granted_qos", std::to_string(codec::qos_value(result->second))}});
    }
    co_return result;
}

asio::awaitable<Result<void>> MqttClient::unsubscribe(std::string filter) {
    auto state = state_;
    // The list gets a copy, because the filter is needed again once the answer is in.
    std::vector<std::string> filters{filter};
    auto answered = co_await direct::direct_unsubscribe(state, std::move(filters));
    // Done whether or not the server answered well, so the callbacks are gone even when an error
    // is returned.
    state->callbacks.unregister_callbacks(filter);
    if (!answered) co_return fail(answered.error());
    co_return Result<void>{};
}

bool MqttClient::has_subscription(const std::string& filter) const {
    std::lock_guard lock(state_->mutex);
    // Compares the filter texts and does no topic matching: with only "a/#" subscribed, asking for
    // "a/b" gives false.
    return std::ranges::any_of(state_->active_subscriptions,
                               [&](const direct::ActiveSubscription& s) { return s.filter == filter; });
}

std::optional<ClientTlsConfig> MqttClient::tls_config() const {
    std::lock_guard lock(state_->mutex);
    return state_->tls_config;
}

std::shared_ptr<direct::Connection> MqttClient::current_connection() const {
    auto connection = state_->current_connection();
    // The state can still hold a connection that has ended, so a pointer alone does not prove that
    // it is usable. The answer holds for this moment only: the connection may end right after, and
    // callers must cope with failing writes.
    if (!connection || !state_->connected.load() || !connection->is_open()) return nullptr;
    return connection;
}

std::optional<ConnectionEnd> MqttClient::last_connection_end() const {
    // Asks the state directly, because the member above returns null for an ended connection,
    // which is the very one wanted here.
    auto connection = state_->current_connection();
    if (!connection) return std::nullopt;
    return connection->end();
}

Result<std::optional<MqttClient::OpenedPublish>> MqttClient::open_publish(direct::Connection& connection,
                                                                          codec::PublishPacket& publish) {
    auto& state = *state_;
    const auto& settings = connection.settings();
    // Measured under a stand-in identifier: every identifier takes two bytes.
    publish.packet_id = 1;
    auto size = codec::encoded_size(publish, settings.version);
    publish.packet_id.reset();
    if (!size) return fail(size.error());
    // The limit itself is allowed: with a maximum of 1000, a packet of 1000 bytes passes and one
    // of 1001 is refused. Checking before an identifier is opened means that a refused packet
    // takes no place in the window.
    if (*size > settings.server_maximum_packet_size)
        return fail(MqttError::packet_too_large(*size, settings.server_maximum_packet_size));
    auto id = direct::try_open_new_outgoing(state, connection, std::nullopt, publish.qos);
    if (!id) return std::optional<OpenedPublish>{};
    publish.packet_id = *id;
    // A QoS 1 exchange ends with PUBACK and a QoS 2 exchange with PUBCOMP, hence the two tables.
    // The waiter is added before the identifier is returned, and so before the caller can write
    // the packet, which leaves no moment where an acknowledgement finds nobody waiting. QoS 0 must
    // not come here, as it would wait for a PUBCOMP.
    auto& waiters = publish.qos == codec::QoS::AtLeastOnce ? state.pending_pubacks : state.pending_pubcomps;
    return std::optional<OpenedPublish>(OpenedPublish{*id, waiters.add(*id)});
}

std::expected<MqttClient::ResumedPublish, direct::NotResumed> MqttClient::resume_publish(direct::Connection& connection,
                                                                                      std::uint16_t id,
                                                                                      codec::PublishPacket& publish) {
    auto& state = *state_;
    auto resumed = direct::try_resume_outgoing(state, connection, id);
    // Leaves before the packet is touched, so the caller can try again later with the same one.
    if (!resumed) return std::unexpected(resumed.error());
    direct::apply(*resumed, id, publish);
    ResumedPublish out{resumed->step, std::nullopt};
    // At QoS 0 nothing is acknowledged, so no waiter is added and `opened` stays empty.
    if (resumed->qos == codec::QoS::AtMostOnce) return out;
    // Goes by the QoS of the resumed exchange, since that decides which acknowledgement closes it.
    // As in open_publish(), the waiter is in place before the caller writes.
    auto& waiters = resumed->qos == codec::QoS::AtLeastOnce ? state.pending_pubacks : state.pending_pubcomps;
    out.opened = OpenedPublish{id, waiters.add(id)};
    return out;
}

asio::awaitable<Result<void>> MqttClient::disconnect() {
    auto state = state_;
    // Comes before the write, which may suspend: if the connection ends in the meantime,
    // reconnection is already switched off.
    state->reconnect_stopped = true;
    auto connection = state->current_connection();
    // Starts as success, so disconnecting a client that is not connected is no error.
    Result<void> sent{};
    if (connection && state->connected.load()) sent = co_await connection->write(codec::DisconnectPacket{});
    // Runs even when the DISCONNECT could not be written. The write's error is kept and returned
    // after the connection has been stopped.
    direct::stop_connection(*state);
    co_return sent;
}

}  // namespace quenlo::client
