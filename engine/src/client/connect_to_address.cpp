#include "client/connect_to_address.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "client/broker_address.hpp"
#include "client/client_errors.hpp"
#include "client/direct/direct_connect.hpp"
#include "client/direct/requests.hpp"
#include "client/open_transport.hpp"
#include "log/log.hpp"
#include "transport/endpoint_text.hpp"

namespace quenlo::client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quenlo::client";

asio::awaitable<Result<quenlo::transport::BrokerTransport>> open_transport(const BrokerAddress& address,
                                                                           const asio::ip::tcp::endpoint& endpoint,
                                                                           std::chrono::nanoseconds timeout) {
    switch (address.scheme) {
        case AddressScheme::Tcp: {
            auto opened = co_await open_tcp_transport(endpoint, timeout);
            if (!opened) co_return fail(MqttError::connection("TCP connect failed: " + opened.error().to_string()));
            co_return std::move(*opened);
        }
        case AddressScheme::Tls:
            co_return fail(MqttError::connection("TLS connect failed: this build has no client TLS transport"));
        case AddressScheme::WebSocket:
        case AddressScheme::WebSocketTls:
            co_return fail(MqttError::connection("WebSocket connect failed: this build has no client WebSocket transport"));
    }
    co_return fail(MqttError::connection("Failed to connect to any address"));
}

}  // namespace

asio::awaitable<Result<bool>> connect_to_address(std::shared_ptr<direct::ClientState> state, std::string address) {
    int redirects = 0;
    std::optional<bool> came_secure;  // the scheme of the address that redirected here
    for (;;) {
        const ConnectOptions options = state->options_copy();
        QLOG_DEBUG(kTarget, "Connection attempt",
                   {{"address", address}, {"client_id", options.client_id}, {"redirect_count", std::to_string(redirects)}});
        auto parsed = parse_broker_address(address);
        if (!parsed) co_return fail(parsed.error());
        if (came_secure && *came_secure && !parsed->is_secure())
            co_return fail(MqttError::connection("Server redirect refused: a secure connection is not moved to a plain transport"));
        auto resolved = resolve_address(parsed->host, parsed->port);
        if (!resolved) co_return fail(resolved.error());
        const auto endpoints = apply_cloud_endpoint_rule(std::move(*resolved), parsed->host);

        std::optional<quenlo::transport::BrokerTransport> opened;
        std::optional<MqttError> last_error;
        for (const auto& endpoint : endpoints) {
            const std::string text = quenlo::transport::endpoint_text(endpoint);
            QLOG_DEBUG(kTarget, "Trying to connect to address: " + text);
            auto t = co_await open_transport(*parsed, endpoint, options.connect_timeout);
            if (t) {
                opened.emplace(std::move(*t));
                break;
            }
            QLOG_DEBUG(kTarget, fmt::format("Failed to connect to {}: {}", text, t.error().to_string()));
            last_error = t.error();
        }
        if (!opened) co_return fail(last_error.value_or(MqttError::connection("Failed to connect to any address")));

        auto connected = co_await direct::direct_connect(state, std::move(*opened));
        if (connected) {
            state->reconnect_attempt = 0;
            co_await restore_after_connect(state, *connected);
            co_return *connected;
        }
        const auto& e = connected.error();
        const auto refused = refusal_code(e);
        const bool redirect =
            refused == codec::ReasonCode::UseAnotherServer || refused == codec::ReasonCode::ServerMoved;
        if (!redirect) co_return fail(e);
        std::optional<std::string> reference;
        {
            std::lock_guard lock(state->mutex);
            reference = std::exchange(state->redirect_reference, std::nullopt);
        }
        if (!reference || redirects >= 3)
            co_return fail(MqttError::connection("Server redirect failed: too many redirects or missing server reference"));
        QLOG_INFO(kTarget, "Following server redirect",
                  {{"from", address}, {"to", *reference}, {"reason", std::to_string(codec::reason_value(*refused))}});
        came_secure = parsed->is_secure();
        address = *reference;
        ++redirects;
    }
}

asio::awaitable<void> restore_after_connect(std::shared_ptr<direct::ClientState> state, bool session_present) {
    std::vector<direct::ActiveSubscription> subscriptions;
    codec::ProtocolVersion version;
    {
        std::lock_guard lock(state->mutex);
        subscriptions = state->active_subscriptions;
        version = state->options.version();
    }
    (void)version;
    if (subscriptions.empty()) co_return;
    if (session_present) {
        QLOG_INFO(kTarget, fmt::format("Session resumed, restoring {} callbacks", subscriptions.size()));
        for (const auto& s : subscriptions) {
            if (!state->callbacks.restore_callback(s.callback_id))
                QLOG_WARN(kTarget, fmt::format("Failed to restore callback for {}: not found in registry", s.filter));
        }
        co_return;
    }
    QLOG_INFO(kTarget, fmt::format("Session not resumed, restoring {} subscriptions", subscriptions.size()));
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
