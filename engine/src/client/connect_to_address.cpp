/*
 * Turns a broker address into a connected MQTT session for the shared client state. The address is
 * parsed, resolved to endpoints and opened over TCP, TLS or WebSocket at the first endpoint that
 * accepts, and the transport then goes to the MQTT handshake. A refusal that names another server
 * starts the same path again with that server's address. A successful handshake restores the
 * stored subscriptions before the caller gets its result. The state's mutex is locked here just
 * long enough to copy or take shared fields, and is not held across a co_await.
 */
#include "client/connect_to_address.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "client/broker_address.hpp"
#include "client/client_errors.hpp"
#include "client/direct/direct_connect.hpp"
#include "client/direct/requests.hpp"
#include "client/log_target.hpp"
#include "client/open_transport.hpp"
#include "client/websocket/open_websocket.hpp"
#include "log/log.hpp"
#include "transport/endpoint_text.hpp"

namespace quenlo::client {

namespace asio = boost::asio;

namespace {

// The stored TLS settings (or the defaults: the system's roots, no client
// certificate) for one connection to `host` at `endpoint`.
ClientTlsConfig tls_settings_for(direct::ClientState& state, const std::string& host,
                                 const asio::ip::tcp::endpoint& endpoint) {
    std::optional<ClientTlsConfig> stored;
    bool insecure = false;
    {
        // Both fields are read under one lock, so they belong together; the rest of the function
        // works on the copies.
        std::lock_guard lock(state.mutex);
        stored = state.tls_config;
        insecure = state.insecure;
    }
    ClientTlsConfig config;
    if (stored) {
        QLOG_DEBUG(kTarget, fmt::format("Using stored TLS config - use_system_roots: {}, has_ca: {}, has_cert: {}",
                                        stored->use_system_roots, stored->ca_certs.has_value(),
                                        stored->client_certs.has_value()));
        config = std::move(*stored);
    } else {
        QLOG_DEBUG(kTarget, "No stored TLS config, using default");
    }
    // These three are set after the stored settings are taken over, because one stored
    // configuration serves whichever host and endpoint is being tried. Verification follows the
    // state's insecure flag, whatever the stored configuration said.
    config.addr = endpoint;
    config.hostname = host;
    config.verify_server_cert = !insecure;
    return config;
}

// Opens one transport to one endpoint, chosen by the address scheme. A failure comes back as a
// connection error prefixed with the kind of transport, and the caller then moves on to its next
// endpoint.
asio::awaitable<Result<quenlo::transport::Transport>> open_transport(direct::ClientState& state,
                                                                           const BrokerAddress& address,
                                                                           const asio::ip::tcp::endpoint& endpoint,
                                                                           std::chrono::nanoseconds timeout,
                                                                           std::uint32_t max_packet_size) {
    switch (address.scheme) {
        case AddressScheme::Tcp: {
            auto opened = co_await open_tcp_transport(endpoint, timeout);
            if (!opened) co_return fail(MqttError::connection("TCP connect failed: " + opened.error().to_string()));
            co_return std::move(*opened);
        }
        case AddressScheme::Tls: {
            auto opened = co_await open_tls_transport(tls_settings_for(state, address.host, endpoint));
            if (!opened) co_return fail(MqttError::connection("TLS connect failed: " + opened.error().to_string()));
            co_return std::move(*opened);
        }
        case AddressScheme::WebSocket:
        case AddressScheme::WebSocketTls: {
            auto url = parse_websocket_url(address.url);
            if (!url) co_return fail(MqttError::connection("Invalid WebSocket URL: " + url.error().to_string()));
            std::optional<ClientTlsConfig> tls;
            // The TLS host name comes from the parsed URL here. For a plain WebSocket the settings
            // stay empty.
            if (address.scheme == AddressScheme::WebSocketTls) tls = tls_settings_for(state, url->host, endpoint);
            // The message bound: our largest packet and its fixed header.
            const std::size_t max_message = std::size_t{max_packet_size} + 5;
            // With a maximum packet size of 268435456 the bound is 268435461: an MQTT fixed header
            // takes one type byte and at most four length bytes.
            auto opened = co_await open_websocket_transport(*url, endpoint, std::move(tls), timeout, max_message);
            if (!opened) co_return fail(MqttError::connection("WebSocket connect failed: " + opened.error().to_string()));
            co_return std::move(*opened);
        }
    }
    // Reached just for a scheme value outside the cases above, since each of them returns.
    co_return fail(MqttError::connection("Failed to connect to any address"));
}

// The handshake over an open transport, and what follows a CONNACK: the
// connection's session-present flag, or its failure; a refusal that names
// another server comes with that server's reference (none when it gave none).
struct HandshakeOutcome {
    Result<bool> result;
    // When this is set, result holds an error that carries a refusal code, which callers rely on
    // when they dereference refusal_code for the log.
    bool redirect = false;
    std::optional<std::string> reference;
};

asio::awaitable<HandshakeOutcome> handshake_over(std::shared_ptr<direct::ClientState> state,
                                                 quenlo::transport::Transport transport) {
    auto connected = co_await direct::direct_connect(state, std::move(transport));
    if (connected) {
        // Reset once the server has accepted the handshake; an open transport alone does not reset
        // it on this path.
        state->reconnect_attempt = 0;
        // Awaited before returning, so the caller resumes after the resubscribe attempts. Their
        // failures are logged and do not change the outcome.
        co_await restore_after_connect(state, *connected);
        co_return HandshakeOutcome{*connected};
    }
    const auto refused = refusal_code(connected.error());
    HandshakeOutcome outcome{fail(connected.error())};
    // An error without a refusal code compares unequal to both reasons, so it is not taken for a
    // redirect.
    outcome.redirect = refused == codec::ReasonCode::UseAnotherServer || refused == codec::ReasonCode::ServerMoved;
    if (outcome.redirect) {
        std::lock_guard lock(state->mutex);
        // Taken and cleared in one step, so that a later redirect without a reference cannot pick
        // up this one.
        outcome.reference = std::exchange(state->redirect_reference, std::nullopt);
    }
    co_return outcome;
}

}  // namespace

// Connects to the address, following redirects in a loop, and returns the session-present flag.
// from_secure tells that the caller was redirected here from a secure connection, which rules out
// a plain address from the first pass on.
asio::awaitable<Result<bool>> connect_to_address(std::shared_ptr<direct::ClientState> state, std::string address,
                                                 bool from_secure) {
    int redirects = 0;
    bool came_secure = from_secure;  // the address that redirected here was secure
    for (;;) {
        // Copied afresh on each pass, so a redirected attempt uses the options as they are then.
        const ConnectOptions options = state->options_copy();
        QLOG_DEBUG(kTarget, "Connection attempt",
                   {{"address", address}, {"client_id", options.client_id}, {"redirect_count", std::to_string(redirects)}});
        auto parsed = parse_broker_address(address);
        if (!parsed) co_return fail(parsed.error());
        // Checked before the name is resolved, so a refused downgrade opens no connection.
        if (came_secure && !parsed->is_secure())
            co_return fail(MqttError::connection("Server redirect refused: a secure connection is not moved to a plain transport"));
        auto resolved = resolve_address(parsed->host, parsed->port);
        if (!resolved) co_return fail(resolved.error());
        const auto endpoints = apply_cloud_endpoint_rule(std::move(*resolved), parsed->host);

        std::optional<quenlo::transport::Transport> opened;
        std::optional<MqttError> last_error;
        // Endpoints are tried one at a time, in order, and the error of the last one is reported
        // if none opens. An empty list leaves no error, hence the general message below.
        for (const auto& endpoint : endpoints) {
            const std::string text = quenlo::transport::endpoint_text(endpoint);
            QLOG_DEBUG(kTarget, "Trying to connect to address: " + text);
            auto t = co_await open_transport(*state, *parsed, endpoint, options.connect_timeout,
                                          options.maximum_packet_size.value_or(268435456));
            if (t) {
                opened.emplace(std::move(*t));
                break;
            }
            QLOG_DEBUG(kTarget, fmt::format("Failed to connect to {}: {}", text, t.error().to_string()));
            last_error = t.error();
        }
        if (!opened) co_return fail(last_error.value_or(MqttError::connection("Failed to connect to any address")));

        // Once a transport is open the remaining endpoints are dropped: a failed handshake ends
        // the attempt unless it is a redirect.
        auto outcome = co_await handshake_over(state, std::move(*opened));
        if (!outcome.redirect) co_return std::move(outcome.result);
        // Redirects are followed at counts 0, 1 and 2; a further one arrives at count 3 and fails,
        // so at most four addresses are tried.
        if (!outcome.reference || redirects >= 3)
            co_return fail(MqttError::connection("Server redirect failed: too many redirects or missing server reference"));
        QLOG_INFO(kTarget, "Following server redirect",
                  {{"from", address}, {"to", *outcome.reference},
                   {"reason", std::to_string(codec::reason_value(*refusal_code(outcome.result.error())))}});
        // Stays true once set: after plain, then TLS, a redirect back to plain is refused.
        came_secure = came_secure || parsed->is_secure();
        address = *outcome.reference;
        ++redirects;
    }
}

// Connects with the given configuration as it stands, without the stored settings, and hands a
// redirect over to connect_to_address.
asio::awaitable<Result<bool>> connect_with_tls_config(std::shared_ptr<direct::ClientState> state, ClientTlsConfig config) {
    auto opened = co_await open_tls_transport(std::move(config));
    if (!opened) co_return fail(MqttError::connection("TLS connect failed: " + opened.error().to_string()));
    // On this path the counter is reset as soon as the transport is open, even if the handshake
    // then fails.
    state->reconnect_attempt = 0;
    auto outcome = co_await handshake_over(state, std::move(*opened));
    if (!outcome.redirect) co_return std::move(outcome.result);
    if (!outcome.reference) co_return fail(MqttError::connection("Server redirect missing server reference"));
    QLOG_INFO(kTarget, "Following server redirect from TLS connection",
              {{"to", *outcome.reference},
               {"reason", std::to_string(codec::reason_value(*refusal_code(outcome.result.error())))}});
    // The redirect count starts again at 0 there, so this first redirect is not counted. TLS
    // settings for the new server come from the state, not from the configuration passed in.
    co_return co_await connect_to_address(state, *outcome.reference, true);
}

void emit_connection_event(direct::ClientState& state, const ConnectionEvent& event) {
    state.connection_listeners.emit(event);
}

asio::awaitable<void> restore_after_connect(std::shared_ptr<direct::ClientState> state, bool session_present) {
    std::vector<direct::ActiveSubscription> subscriptions;
    {
        // A copy is needed because the loop below suspends while subscribing, and the mutex must
        // not be held across that.
        std::lock_guard lock(state->mutex);
        subscriptions = state->active_subscriptions;
    }
    // Sent before anything is restored, so listeners can hear of the connection while
    // subscriptions are still missing.
    emit_connection_event(*state, {ConnectionEvent::Connected{session_present}});
    if (subscriptions.empty()) co_return;
    // The server kept the session and its subscriptions, so just the local callbacks are put back
    // and no subscribe request is made.
    if (session_present) {
        QLOG_INFO(kTarget, fmt::format("Session resumed, restoring {} callbacks", subscriptions.size()));
        for (const auto& s : subscriptions) {
            if (!state->callbacks.restore_callback(s.callback_id))
                QLOG_WARN(kTarget, fmt::format("Failed to restore callback for {}: not found in registry", s.filter));
        }
        co_return;
    }
    QLOG_INFO(kTarget, fmt::format("Session not resumed, restoring {} subscriptions", subscriptions.size()));
    // One request per filter, so that a failure is logged for that filter and the others are still
    // tried.
    for (const auto& s : subscriptions) {
        state->callbacks.restore_callback(s.callback_id);
        // Built apart: GCC 12 cannot keep a braced list's array in a coroutine frame.
        std::vector<codec::TopicSubscription> filters;
        filters.push_back({s.filter, s.options});
        auto restored = co_await direct::direct_subscribe(state, std::move(filters), {}, s.callback_id, true);
        if (!restored)
            QLOG_WARN(kTarget, fmt::format("Failed to restore subscription to {}: {}", s.filter, restored.error().to_string()));
    }
}

}  // namespace quenlo::client
